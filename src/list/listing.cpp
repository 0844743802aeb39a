// listing.cpp - an image's rows and its problems
#include "listing.h"

#include "partition.h"

#include <string>

namespace {

std::string image_problem(const listing& l)
{
    using std::to_string;
    const std::int64_t total = total_size(l.header);
    switch (fit_of(l.header, l.length)) {
    case size_fit::exact: return "";
    case size_fit::file_shorter:
        return "the file is " + byte_count(total - l.length) + " shorter than its header says (" +
               to_string(l.length) + " of " + to_string(total) +
               " bytes): tarnifex warns and writes only what is there";
    case size_fit::file_longer:
        return "the file is " + byte_count(l.length - total) + " longer than its header says (" +
               to_string(l.length) + ", not " + to_string(total) + " bytes): tarnifex refuses it";
    case size_fit::too_large:
        return "the file is 4 GiB or more (" + to_string(l.length) +
               " bytes), more than a 32-bit total size can say: tarnifex refuses it";
    case size_fit::no_length:
        return "the image has no length (a pipe or another stream): tarnifex refuses it";
    }
    return "";
}

void add_part_problems(const listing& l, const part_row& p, std::vector<std::string>& out)
{
    const std::uint32_t i = p.number - 1;
    const std::string who = part_title(i, p.name);
    // Header bytes in an output only matter where there is an output; an
    // image without a length may well hold some.
    const bool holds = p.held > 0 || (p.held < 0 && p.e.size > 0);
    if (p.e.start < static_cast<std::int64_t>(header_size) && holds)
        out.push_back(who + " starts inside the header, at byte " + std::to_string(p.e.start) +
                      ": its output begins with header bytes");
    const std::string missing = shortfall(l.header, i, l.length, p.name);
    if (!missing.empty())
        out.push_back(missing);
    if (!p.content.failure.empty())
        out.push_back(who + ": probe failed: " + p.content.failure);
}

} // namespace

listing list_image(const std::string& path, const image_header& h, off_t length)
{
    listing l{path, length, h, {}};
    for (std::uint32_t i = 0; i < part_count(h); i++) {
        const extent e = part_extent(h, i);
        l.parts.push_back({i + 1,
                           output_name(path.c_str(), part_count(h), i),
                           e,
                           length < 0 ? -1 : bytes_in_file(e, length),
                           {}});
    }
    return l;
}

std::vector<std::string> problems_of(const listing& l)
{
    std::vector<std::string> out;
    const std::string image = image_problem(l);
    if (!image.empty())
        out.push_back(image);
    for (const part_row& p : l.parts)
        add_part_problems(l, p, out);
    return out;
}
