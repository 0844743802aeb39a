// listing.cpp - an image's rows and its problems
#include "listing.h"

#include "io.h"
#include "layer.h"
#include "partition.h"

#include <algorithm>
#include <string>

namespace {

// A sparse table that does not add up, a boot image that can't be whole in
// the bytes the image holds of it, and in the standard layout, a kind that
// another slot takes.
void add_content_problems(const listing& l, const part_row& p, std::vector<problem>& out)
{
    const std::uint32_t i = p.number - 1;
    const std::string title = part_title(i, p.name);
    if (p.content.sparse && !p.content.sparse->error.empty())
        out.push_back({table_problem(i, p.name, p.content.sparse->error), true});
    if (p.kind.family == kind_family::boot_image) {
        const std::string misfit = p.boot
                                       ? boot_misfit(*p.boot, p.held)
                                       : "its header needs more than the partition's " + byte_count(p.held);
        if (!misfit.empty())
            out.push_back({title + " holds an Android boot image that can't be whole: " + misfit, true});
    }
    const std::string out_of_place = misplaced(p.kind, part_count(l.header), i);
    if (!out_of_place.empty())
        out.push_back({title + " " + out_of_place, true});
}

void add_part_problems(const listing& l, const part_row& p, std::vector<problem>& out)
{
    const std::uint32_t i = p.number - 1;
    for (std::string& own : part_problems(l.header, i, l.length, p.name))
        out.push_back({std::move(own), false});
    if (!p.content.failure.empty())
        out.push_back({part_title(i, p.name) + ": probe failed: " + p.content.failure, false});
    add_content_problems(l, p, out);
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
                           {},
                           {},
                           {}});
    }
    return l;
}

void read_kind(int image, part_row& p)
{
    std::vector<unsigned char> head(
        static_cast<std::size_t>(std::clamp<std::int64_t>(p.held, 0, kind_bytes)));
    const ssize_t got = pread_full(image, head.data(), head.size(), p.e.start);
    if (got <= 0)
        return;
    p.kind = identify(head.data(), static_cast<std::size_t>(got));
    boot_image b;
    if (p.kind.family == kind_family::boot_image &&
        read_boot_image(head.data(), static_cast<std::size_t>(got), b))
        p.boot = b;
}

std::vector<problem> problems_of(const listing& l)
{
    std::vector<problem> out;
    const std::string image = size_problem(l.header, l.length);
    if (!image.empty())
        out.push_back({image, false});
    for (const part_row& p : l.parts)
        add_part_problems(l, p, out);
    return out;
}
