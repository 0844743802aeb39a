// image_header.cpp - the header's fields, its checks and the extent rule
#include "image_header.h"

#include "le.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// Positions and lengths reach 4 GiB, so off_t must be 64-bit on 32-bit
// machines too: the build asks for 64-bit file offsets.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Where each field lies.
constexpr std::size_t count_at = 4;
constexpr std::size_t words_at = 8;
constexpr std::size_t total_at = 16;
constexpr std::size_t table_at = 20;
// 20 + 4 * 477 = 1928, so the table ends with the header's last byte: entry 476, at 1924, is the
// last one that lies inside raw.
static_assert(table_at + 4 * std::size_t{table_capacity} == header_size);

// No bounds check here: the caller keeps at + 4 within header_size.
std::uint32_t field(const image_header& h, std::size_t at) { return le32(h.raw + at); }

void set_field(image_header& h, std::size_t at, std::uint32_t v) { put_le32(h.raw + at, v); }

} // namespace

std::uint32_t part_count(const image_header& h) { return field(h, count_at); }

std::uint32_t total_size(const image_header& h) { return field(h, total_at); }

std::uint32_t part_offset(const image_header& h, std::uint32_t i)
{
    // Entry i lies at 20 + 4 * i, so partition 2's start is read from byte 28. The index is
    // compared neither with the table's capacity nor with the count.
    return field(h, table_at + 4 * std::size_t{i});
}

std::uint32_t header_word(const image_header& h, int k)
{
    return field(h, words_at + 4 * static_cast<std::size_t>(k));
}

image_header blank_header()
{
    // The braces zero the whole array, which also supplies the magic's fourth byte: has_magic()
    // accepts the result and part_count() gives 0.
    image_header h{};
    h.raw[0] = 'W';
    h.raw[1] = 'U';
    h.raw[2] = 'G';
    return h;
}

void set_part_count(image_header& h, std::uint32_t n) { set_field(h, count_at, n); }

void set_total_size(image_header& h, std::uint32_t n) { set_field(h, total_at, n); }

void set_part_offset(image_header& h, std::uint32_t i, std::uint32_t at)
{
    set_field(h, table_at + 4 * std::size_t{i}, at);
}

bool has_magic(const image_header& h)
{
    return h.raw[0] == 'W' && h.raw[1] == 'U' && h.raw[2] == 'G' && h.raw[3] == 0;
}

// On a failure h keeps whatever was read, and named_fault() takes the partition count for its
// message from there.
header_fault check_header(int fd, image_header& h)
{
    // A pipe can't be positioned; it is refused by the size check.
    lseek(fd, 0, SEEK_SET);
    // A file shorter than the header is no system error: the report then says
    // "Success", so nothing that ran before may leave an error number behind.
    errno = 0;
    // A short read isn't continued: it counts as unreadable with errno still 0, which is how
    // named_fault() tells it from a read that failed.
    if (read(fd, h.raw, header_size) != static_cast<ssize_t>(header_size))
        return header_fault::unreadable;
    if (!has_magic(h))
        return header_fault::no_magic;
    // Past this check every index below part_count() is one the table holds, so loops over the
    // partitions stay inside raw: 477 passes, 478 doesn't.
    if (part_count(h) > table_capacity)
        return header_fault::too_many_parts;
    return header_fault::none;
}

std::string named_fault(header_fault f, int fd, const std::string& name, const image_header& h)
{
    using std::to_string;
    // Saved first, since fstat() below may change errno.
    const int err = errno;
    struct stat st;
    switch (f) {
    case header_fault::none: return "";
    case header_fault::unreadable:
        if (err != 0)
            return name + ": " + std::strerror(err);
        // Only a regular file's size is quoted; a pipe that ended early gets the wording without a
        // length.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            return name + ": " + to_string(st.st_size) + (st.st_size == 1 ? " byte" : " bytes") +
                   ", shorter than the " + to_string(header_size) + "-byte header";
        return name + ": ends before the " + to_string(header_size) + "-byte header does";
    case header_fault::no_magic: return name + ": not an image: it does not begin with \"WUG\"";
    case header_fault::too_many_parts:
        return name + ": not an image: its header lists " + to_string(part_count(h)) +
               " partitions, more than the " + to_string(table_capacity) + " its table holds";
    }
    return "";
}

// Leaves the file position at the end, so a later read() must position the descriptor first.
off_t image_length(int fd) { return lseek(fd, 0, SEEK_END); }

size_fit fit_of(const image_header& h, off_t length)
{
    if (length < 0)
        return size_fit::no_length;
    // 64-bit, so a file of 4 GiB or more cannot wrap around and pass the check.
    if (length > max_image_size)
        return size_fit::too_large;
    if (total_size(h) < length)
        return size_fit::file_longer;
    if (total_size(h) > length)
        return size_fit::file_shorter;
    return size_fit::exact;
}

// With offsets 1928 and 5000 and a total of 9000, partition 0 is {1928, 3072} and partition 1 is
// {5000, 4000}.
extent part_extent(const image_header& h, std::uint32_t i)
{
    // Widened before the subtraction, so that a next start below this one gives a negative size
    // instead of wrapping to a huge one.
    const std::int64_t start = part_offset(h, i);
    const std::int64_t end = i + 1 < part_count(h) ? part_offset(h, i + 1) : total_size(h);
    return {start, end - start};
}

std::int64_t bytes_in_file(const extent& e, off_t length)
{
    // A length of -1 ends here too, as no start is below it.
    if (e.size <= 0 || e.start >= length)
        return 0;
    // An extent {5000, 4000} in a file of 7000 bytes holds 2000.
    return std::min<std::int64_t>(e.start + e.size, length) - e.start;
}

extent after_parts(const image_header& h, off_t length)
{
    // A total of 100 in a file of 3000 bytes gives {1928, 1072}: the header's own bytes are never
    // counted as trailing ones.
    const std::int64_t start = std::max<std::int64_t>(total_size(h), static_cast<std::int64_t>(header_size));
    return {start, fit_of(h, length) == size_fit::file_longer ? length - start : 0};
}

extent before_parts(const image_header& h, off_t length)
{
    const std::int64_t from = static_cast<std::int64_t>(header_size);
    // Without partitions, a total of 2500 and a length of 3000 leave 500 bytes after, so the end
    // is 2500 and the size 572.
    const std::int64_t end = part_count(h) > 0 ? std::min<std::int64_t>(part_offset(h, 0), length)
                                               : length - after_parts(h, length).size;
    // A first partition that starts inside the header, or a length of -1, would make the size
    // negative; it becomes 0.
    return {from, std::max<std::int64_t>(end - from, 0)};
}

std::int64_t lay_out(image_header& h, std::int64_t first, const std::vector<std::int64_t>& sizes)
{
    // Summed in 64 bits while the fields below are cut to 32, so the returned total shows an
    // overflow that the header can't. From 1928, sizes 1000, 0 and 500 give offsets 1928, 2928 and
    // 2928 and a total of 3428.
    std::int64_t at = first;
    for (std::uint32_t i = 0; i < sizes.size(); i++) {
        set_part_offset(h, i, static_cast<std::uint32_t>(at));
        at += sizes[i];
    }
    set_part_count(h, static_cast<std::uint32_t>(sizes.size()));
    set_total_size(h, static_cast<std::uint32_t>(at));
    return at;
}
