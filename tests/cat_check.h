// cat_check.h - does tarnifex-cat write each partition as tarnifex does?
#pragma once

#include "model.h"
#include "sandbox.h"

#include <algorithm>
#include <map>
#include <string>

// tarnifex-cat of each partition, by its number or its name in turn: the
// bytes of tarnifex's output where it writes one (the model's where it
// refuses the image), status 1 where the image holds less than the header
// says, and status 2 where there is no header. Empty where it agrees.
inline std::string cat_disagrees(const sandbox& box, const bytes& file, const std::string& image,
                                 const std::map<std::string, bytes>& outputs, const run_options& base)
{
    run_options o = base;
    o.tool = "tarnifex-cat";
    o.stdout_pipe = true;
    const bool has_header = file.size() >= 1928 && std::equal(file.begin(), file.begin() + 4, "WUG");
    const std::uint32_t count = has_header ? model_u32(file, 4) : 0;
    if (!has_header || count > 477) {
        const run_result r = box.run({image, "1"}, o);
        return r.status == 2 && r.out.empty() ? "" : "no header, but status " + std::to_string(r.status);
    }
    for (std::uint32_t i = 0; i < std::min(count, 12u); i++) {
        const std::string name = model_name(count, i, image);
        const run_result r = box.run({image, i % 2 ? name : std::to_string(i + 1)}, o);
        const auto out = outputs.find(name);
        const bytes want = out != outputs.end() ? out->second : model_part(file, i);
        const auto [start, end] = model_extent(file, i);
        const int status =
            static_cast<long long>(want.size()) == std::max(end - start, 0LL) && end >= start ? 0 : 1;
        if (r.status != status || bytes(r.out.begin(), r.out.end()) != want)
            return "partition " + std::to_string(i + 1) + ": status " + std::to_string(r.status) + ", " +
                   std::to_string(r.out.size()) + " bytes; want " + std::to_string(status) + ", " +
                   std::to_string(want.size());
    }
    return "";
}
