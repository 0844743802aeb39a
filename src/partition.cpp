// partition.cpp - output names, the partition a command line names, and shortfalls
#include "partition.h"

#include <charconv>
#include <string>

namespace {

constexpr const char* standard_part_names[standard_count] = {
    "mbr-xboot.bin", "boot.img", "recovery.img", "system.img", "userdata.img", "cache.bin", "vfat.bin",
};

std::string file_name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string output_name(const char* image_path, std::uint32_t count, std::uint32_t i)
{
    if (count == standard_count)
        return standard_part_names[i];
    return std::string(image_path) + '.' + std::to_string(i + 1);
}

std::optional<std::uint32_t> find_part(const std::string& part, const char* image_path, std::uint32_t count)
{
    // Digits only: a number from 1. No output name is one, so nothing is shadowed.
    std::uint32_t number = 0;
    const char* end = part.data() + part.size();
    const auto [stop, err] = std::from_chars(part.data(), end, number);
    if (!part.empty() && stop == end && err == std::errc())
        return number >= 1 && number <= count ? std::optional(number - 1) : std::nullopt;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::string name = output_name(image_path, count, i);
        if (part == name || part == file_name_of(name))
            return i;
    }
    return std::nullopt;
}

std::string missing_part(const std::string& part, const std::string& image, std::uint32_t count)
{
    const std::string where = "no partition " + part + " in " + image + ": it has ";
    if (count == 0)
        return where + "none";
    return where + std::to_string(count) + ", numbered 1 to " + std::to_string(count);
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
    if (e.size < 0)
        return who + " has a negative size, " + byte_count(e.size) + ": " +
               (i + 1 < part_count(h) ? "the next partition starts before it"
                                      : "it starts past the header's total size") +
               ", and tarnifex writes it empty";
    if (e.size == 0 || length < 0)
        return "";
    if (e.start >= length)
        return who + " starts past the end of the file (at byte " + to_string(e.start) + " of " +
               to_string(length) + "): tarnifex writes it empty";
    if (e.start + e.size > length)
        return who + " is cut short: the file holds " + to_string(bytes_in_file(e, length)) + " of its " +
               byte_count(e.size);
    return "";
}
