// image_header.cpp - reading and checking the image header
#include "image_header.h"

#include "fatal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// Positions and lengths reach 4 GiB, so off_t must be 64-bit on 32-bit
// machines too: the build asks for 64-bit file offsets.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

image_header header;

std::uint32_t le32(const image_header& h, std::size_t at)
{
    const unsigned char* p = h.raw + at;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void check_magic(const image_header& h)
{
    if (h.raw[0] != 'W' || h.raw[1] != 'U' || h.raw[2] != 'G' || h.raw[3] != 0)
        die("file format error\n");
}

void check_size(const image_header& h, int fd)
{
    // 64-bit, so a file of 4 GiB or more cannot wrap around and pass the check;
    // no 32-bit total_size describes such a file.
    const off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0 || length > off_t{UINT32_MAX} || total_size(h) < length)
        die("file size mismatch error\n");
    if (total_size(h) > length)
        std::fputs("warning: file size mismatch\n", stderr);
}

void check_count(const image_header& h, int fd)
{
    const std::uint32_t count = part_count(h);
    if (count == standard_count)
        return;
    // More partitions than the table holds would need offsets from past the header.
    if (count > table_capacity)
        die("file format error\n");
    std::fputs("warning: unknown format\n", stderr);
    if (count == 0) {
        close(fd);
        std::exit(0);
    }
}

} // namespace

std::uint32_t part_count(const image_header& h) { return le32(h, 4); }

std::uint32_t total_size(const image_header& h) { return le32(h, 16); }

std::uint32_t part_offset(const image_header& h, std::uint32_t i) { return le32(h, 20 + 4 * std::size_t{i}); }

extent part_extent(const image_header& h, std::uint32_t i)
{
    const std::int64_t start = part_offset(h, i);
    const std::int64_t end = i + 1 < part_count(h) ? part_offset(h, i + 1) : total_size(h);
    return {start, end - start};
}

const image_header& read_image_header(int fd)
{
    // A pipe can't be positioned; it is refused by the size check below.
    lseek(fd, 0, SEEK_SET);
    // A file shorter than the header is no system error: the report then says
    // "Success", so nothing that ran before may leave an error number behind.
    errno = 0;
    if (read(fd, header.raw, header_size) != static_cast<ssize_t>(header_size))
        die_errno("read");
    check_magic(header);
    check_size(header, fd);
    check_count(header, fd);
    return header;
}
