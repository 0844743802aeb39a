// listing.cpp - an image's rows and its problems
#include "listing.h"

#include "partition.h"

#include <string>

namespace {

void add_part_problems(const listing& l, const part_row& p, std::vector<std::string>& out)
{
    const std::uint32_t i = p.number - 1;
    const std::vector<std::string> own = part_problems(l.header, i, l.length, p.name);
    out.insert(out.end(), own.begin(), own.end());
    if (!p.content.failure.empty())
        out.push_back(part_title(i, p.name) + ": probe failed: " + p.content.failure);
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
    const std::string image = size_problem(l.header, l.length);
    if (!image.empty())
        out.push_back(image);
    for (const part_row& p : l.parts)
        add_part_problems(l, p, out);
    return out;
}
