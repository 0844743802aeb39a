// partition.cpp - output names, the partition a command line names, and shortfalls
#include "partition.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The standard layout, slot by slot: the output name, and the kinds of
// content the slot takes (an unknown kind goes anywhere). FAT is a file
// system too: it belongs in vfat.bin, and is no mistake where the other file
// systems do.
struct standard_part {
    const char* name;
    // An initializer_list only points at its elements. They last here because the table below is
    // brace-initialized in place with static storage; an entry built in a function and returned
    // would leave the list dangling.
    std::initializer_list<kind_family> takes;
};
using k = kind_family;
// The array index is the slot number, counted from 0, so the order of the rows is part of the
// rule: moving one renames outputs and changes what belongs where.
const standard_part standard_part_names[standard_count] = {
    {"mbr-xboot.bin", {k::partition_table}},
    {"boot.img", {k::boot_image}},
    {"recovery.img", {k::boot_image}},
    {"system.img", {k::sparse_image, k::file_system, k::fat}},
    {"userdata.img", {k::sparse_image, k::file_system, k::fat}},
    {"cache.bin", {k::sparse_image, k::file_system, k::fat}},
    {"vfat.bin", {k::fat}},
};

// Where a partition's bytes lie partly in the header: its output, or a
// write into it, takes header bytes with it.
bool starts_in_header(const extent& e) { return e.start < static_cast<std::int64_t>(header_size); }

} // namespace

part_bytes bytes_of(int fd, const image_header& h, std::uint32_t i, off_t length)
{
    // The length clips the declared extent, so `held` can be smaller than the size the header
    // declares. The descriptor is only copied, and its owner still has to close it.
    const extent e = part_extent(h, i);
    return {fd, e.start, bytes_in_file(e, length)};
}

std::string file_name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string output_name(const char* image_path, std::uint32_t count, std::uint32_t i)
{
    // The count alone selects the standard layout, and image_path then plays no part. The index is
    // not checked here, so i must be below count.
    if (count == standard_count)
        return standard_part_names[i].name;
    // Index 2 of three partitions in dl/fw.bin gives "dl/fw.bin.3".
    return std::string(image_path) + '.' + std::to_string(i + 1);
}

std::optional<std::uint32_t> standard_slot(const std::string& file_name)
{
    for (std::uint32_t i = 0; i < standard_count; i++)
        if (file_name == standard_part_names[i].name)
            return i;
    return std::nullopt;
}

bool belongs_in(kind_family family, std::uint32_t slot)
{
    // The range test must come before the table lookup below, which indexes with slot.
    if (family == kind_family::unknown || slot >= standard_count)
        return true;
    const auto& takes = standard_part_names[slot].takes;
    return std::find(takes.begin(), takes.end(), family) != takes.end();
}

std::string home_of(kind_family family)
{
    // The names are collected before they are joined, because the separator depends on which one
    // is last.
    std::vector<std::string> slots;
    for (std::uint32_t i = 0; i < standard_count; i++)
        if (belongs_in(family, i))
            slots.push_back(standard_part_names[i].name);
    std::string all;
    // A sparse image has three slots: the first gets no separator, the second ", " and the last "
    // or ", giving "system.img, userdata.img or cache.bin". Testing i == 0 first keeps a single
    // name free of " or ".
    for (std::size_t i = 0; i < slots.size(); i++)
        all += (i == 0 ? "" : i + 1 == slots.size() ? " or " : ", ") + slots[i];
    return all;
}

std::string misplaced(const content_kind& kind, std::uint32_t count, std::uint32_t slot)
{
    // Slot rules mean something only in the standard layout, so any other count ends here before
    // the table is consulted.
    if (count != standard_count || belongs_in(kind.family, slot))
        return "";
    return "holds " + kind.name + ", which belongs in " + home_of(kind.family);
}

std::optional<std::uint32_t> find_part(const std::string& part, const char* image_path, std::uint32_t count)
{
    // Digits only: a number from 1. No output name is one, so nothing is shadowed.
    std::uint32_t number = 0;
    const char* end = part.data() + part.size();
    const auto [stop, err] = std::from_chars(part.data(), end, number);
    // Requiring stop == end sends "3x" on to the name search. A number too large for 32 bits sets
    // err and goes there too.
    if (!part.empty() && stop == end && err == std::errc())
        return number >= 1 && number <= count ? std::optional(number - 1) : std::nullopt;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::string name = output_name(image_path, count, i);
        if (part == name || part == file_name_of(name))
            return i;
    }
    return std::nullopt;
}

std::string missing_part(const std::string& asked, const std::string& image_path, std::uint32_t count)
{
    const std::string where = "no partition " + asked + " in " + image_path + ": ";
    // Without this return, an image with no partitions would be described as having 1 to 0, and a
    // file name that does not exist.
    if (count == 0)
        return where + "it has none";
    const std::string last = std::to_string(count);
    std::string names;
    // Standard names follow no pattern, so each is listed; numbered ones are given by the first
    // and last alone.
    if (count == standard_count) {
        for (const standard_part& slot : standard_part_names)
            names += (names.empty() ? "" : ", ") + std::string(slot.name);
    } else {
        names = file_name_of(output_name(image_path.c_str(), count, 0));
        if (count > 1)
            names += " to " + file_name_of(output_name(image_path.c_str(), count, count - 1));
    }
    if (count == 1)
        return where + "its partition is 1, or by name " + names;
    return where + "its partitions are 1 to " + last + ", or by name " + names;
}

std::string byte_count(std::int64_t n)
{
    return std::to_string(n) + (n == 1 || n == -1 ? " byte" : " bytes");
}

std::string part_title(std::uint32_t i, const std::string& name)
{
    return "partition " + std::to_string(i + 1) + " (" + name + ")";
}

std::string shortfall(const image_header& h, std::uint32_t i, off_t length, const std::string& name)
{
    using std::to_string;
    const extent e = part_extent(h, i);
    const std::string who = part_title(i, name);
    // This comes from the header alone, so it is tested before the length and reported even for a
    // stream. The size is the gap to the next start, or to the total size for the last partition,
    // hence the two explanations.
    if (e.size < 0)
        return who + " has a negative size, " + byte_count(e.size) + ": " +
               (i + 1 < part_count(h) ? "the next partition starts before it"
                                      : "it starts past the header's total size") +
               ", and tarnifex writes it empty";
    // An empty partition lacks nothing, even if its start lies past the end of the file.
    if (e.size == 0 || length < 0)
        return "";
    if (e.start >= length)
        return who + " starts past the end of the file (at byte " + to_string(e.start) + " of " +
               to_string(length) + "): tarnifex writes it empty";
    // In a file of 1000 bytes, a partition at 600 with 800 bytes would end at 1400, so it holds
    // 400 of its 800.
    if (e.start + e.size > length)
        return who + " is cut short: the file holds " + to_string(bytes_in_file(e, length)) + " of its " +
               byte_count(e.size);
    return "";
}

std::string size_problem(const image_header& h, off_t length)
{
    using std::to_string;
    const std::int64_t total = total_size(h);
    // Each difference below is taken larger minus smaller, so the message shows a positive amount:
    // a total of 5000 against 4096 bytes is "904 bytes shorter".
    switch (fit_of(h, length)) {
    case size_fit::exact: return "";
    case size_fit::file_shorter:
        return "the file is " + byte_count(total - length) + " shorter than its header says (" +
               to_string(length) + " of " + to_string(total) +
               " bytes): tarnifex warns and writes only what is there";
    case size_fit::file_longer:
        return "the file is " + byte_count(length - total) + " longer than its header says (" +
               to_string(length) + ", not " + to_string(total) + " bytes): tarnifex refuses it";
    case size_fit::too_large:
        return "the file is 4 GiB or more (" + to_string(length) +
               " bytes), more than a 32-bit total size can say: tarnifex refuses it";
    case size_fit::no_length:
        return "the image has no length (a pipe or another stream): tarnifex refuses it";
    }
    return "";
}

std::vector<std::string> part_problems(const image_header& h, std::uint32_t i, off_t length,
                                       const std::string& name)
{
    std::vector<std::string> out;
    const extent e = part_extent(h, i);
    // Header bytes in an output only matter where there is an output; an
    // image without a length may well hold some.
    const bool holds = length < 0 ? e.size > 0 : bytes_in_file(e, length) > 0;
    if (starts_in_header(e) && holds)
        out.push_back(part_title(i, name) + " starts inside the header, at byte " + std::to_string(e.start) +
                      ": its output begins with header bytes");
    const std::string missing = shortfall(h, i, length, name);
    if (!missing.empty())
        out.push_back(missing);
    return out;
}

bool shares_bytes(const image_header& h, std::uint32_t i, off_t length)
{
    const extent e = part_extent(h, i);
    // The end is exclusive and counts held bytes, not declared ones.
    const std::int64_t end = e.start + bytes_in_file(e, length);
    if (starts_in_header(e))
        return true;
    // This k is a plain index and hides the alias k for kind_family declared above.
    for (std::uint32_t k = 0; k < part_count(h); k++) {
        const extent o = part_extent(h, k);
        const std::int64_t o_end = o.start + bytes_in_file(o, length);
        // Half-open ranges overlap when each starts before the other ends: 100-200 and 150-250 do,
        // 100-200 and 200-300 only touch. An empty partition at 150 would pass both tests, so
        // o_end > o.start excludes it.
        if (k != i && o_end > o.start && o.start < end && e.start < o_end)
            return true;
    }
    return false;
}

bool writable_in_place(const image_header& h, std::uint32_t i, off_t length)
{
    const extent e = part_extent(h, i);
    // The size test is needed because an empty partition would satisfy the equality with 0 == 0.
    // The scan over the other partitions runs last, only for one that is complete.
    return e.size > 0 && bytes_in_file(e, length) == e.size && !shares_bytes(h, i, length);
}

std::vector<std::string> image_problems(const image_header& h, off_t length, const char* image_path)
{
    std::vector<std::string> out;
    const std::string size = size_problem(h, length);
    if (!size.empty())
        out.push_back(size);
    for (std::uint32_t i = 0; i < part_count(h); i++) {
        const std::vector<std::string> own =
            part_problems(h, i, length, output_name(image_path, part_count(h), i));
        out.insert(out.end(), own.begin(), own.end());
    }
    return out;
}
