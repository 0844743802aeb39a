// listing.cpp - an image's rows and its problems
#include "listing.h"

#include "extract.h"

#include <string>

namespace {

std::string bytes(std::int64_t n) { return std::to_string(n) + (n == 1 || n == -1 ? " byte" : " bytes"); }

std::string image_problem(const listing& l)
{
    using std::to_string;
    const std::int64_t total = total_size(l.header);
    switch (fit_of(l.header, l.length)) {
    case size_fit::exact: return "";
    case size_fit::file_shorter:
        return "the file is " + bytes(total - l.length) + " shorter than its header says (" +
               to_string(l.length) + " of " + to_string(total) +
               " bytes): tarnifex warns and writes only what is there";
    case size_fit::file_longer:
        return "the file is " + bytes(l.length - total) + " longer than its header says (" +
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
    using std::to_string;
    const std::string who = "partition " + to_string(p.number) + " (" + p.name + ")";
    const std::int64_t end = p.e.start + p.e.size;
    if (p.e.start < static_cast<std::int64_t>(header_size))
        out.push_back(who + " starts inside the header, at byte " + to_string(p.e.start) +
                      ": its output begins with header bytes");
    if (p.e.size < 0)
        out.push_back(who + " has a negative size, " + bytes(p.e.size) + ": " +
                      (p.number < part_count(l.header) ? "the next partition starts before it"
                                                       : "it starts past the header's total size") +
                      ", and tarnifex writes it empty");
    else if (p.e.size > 0 && l.length >= 0 && p.e.start >= l.length)
        out.push_back(who + " starts past the end of the file (at byte " + to_string(p.e.start) + " of " +
                      to_string(l.length) + "): tarnifex writes it empty");
    else if (p.e.size > 0 && l.length >= 0 && end > l.length)
        out.push_back(who + " is cut short: the file holds " + to_string(p.held) + " of its " +
                      bytes(p.e.size));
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
