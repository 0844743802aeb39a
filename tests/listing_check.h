// listing_check.h - does tarnifex-list say what tarnifex then does with the same image?
#pragma once

#include "model.h"
#include "sandbox.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

/// Empty when the listing (`--json`) agrees with the unpacker's run on the
/// same image, otherwise what differs. The listing agrees when it stops with
/// status 2 exactly where there is no header to list, with the unpacker's
/// message; names each partition as the unpacker's output; gives each one's
/// bytes_in_file as its output's size; and has a problem line (status 1)
/// exactly where the unpacker warns of the size, refuses the image, or writes
/// an output shorter than its declared size, empty for a negative one, or from
/// inside the header.
inline std::string listing_disagrees(const bytes& file, const std::string& path, const run_result& listed,
                                     const run_result& unpacked, const std::map<std::string, bytes>& outputs)
{
    using std::to_string;
    const bool has_header =
        file.size() >= 1928 && file[0] == 'W' && file[1] == 'U' && file[2] == 'G' && file[3] == 0;
    const std::uint32_t count = has_header ? model_u32(file, 4) : 0;
    if (!has_header || count > 477) {
        if (listed.status != 2)
            return "status " + to_string(listed.status) + " for an image without a header to list";
        // Over 477 partitions, the unpacker may have stopped at the size first.
        const std::string want = count > 477 ? "file format error\n" : unpacked.err;
        return listed.err == want ? "" : "stderr " + listed.err + ", want " + want;
    }
    if (listed.err != "" && listed.err != probe_warning())
        return "stderr: " + listed.err;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(listed.out);
    } catch (const nlohmann::json::exception& e) {
        return std::string("not a JSON document: ") + e.what();
    }
    const bool refused = unpacked.status != 0;
    bool sound = !refused && unpacked.err.find("warning: file size mismatch") == std::string::npos;
    const auto& parts = doc.at("partitions");
    if (parts.size() != count)
        return to_string(parts.size()) + " partitions listed of " + to_string(count);
    for (std::uint32_t i = 0; i < count; i++) {
        const auto& p = parts[i];
        const long long start = model_u32(file, 20 + 4 * i);
        const long long end = i + 1 == count ? model_u32(file, 16) : model_u32(file, 24 + 4 * i);
        const std::string name = model_name(count, i, path);
        if (p.at("name") != name || p.at("start") != start || p.at("size") != end - start)
            return "partition " + to_string(i + 1) + ": " + p.dump();
        if (!refused) {
            const auto out = outputs.find(name);
            if (out == outputs.end())
                return "tarnifex wrote no " + name;
            if (p.at("bytes_in_file") != out->second.size())
                return "partition " + to_string(i + 1) + " holds " + p.at("bytes_in_file").dump() +
                       ", its output " + to_string(out->second.size());
            sound = sound && static_cast<long long>(out->second.size()) == std::max(end - start, 0LL);
        }
        sound = sound && end >= start && start >= 1928;
    }
    if (doc.at("problems").empty() != sound)
        return std::string(sound ? "problems for a sound image: " : "no problem for an unsound image: ") +
               doc.at("problems").dump();
    if (listed.status != (sound ? 0 : 1))
        return "status " + to_string(listed.status);
    return "";
}
