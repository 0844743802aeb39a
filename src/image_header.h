// image_header.h - the header at the start of every image: its layout, its checks and the extent rule
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

constexpr std::size_t header_size = 1928;
// Offsets 20 to 1928 hold the table: room for 477 entries, not 478.
constexpr std::uint32_t table_capacity = 477;
constexpr std::uint32_t standard_count = 7;
// The header's sizes are 32-bit: no image can be larger.
constexpr std::int64_t max_image_size = UINT32_MAX;

/// The header exactly as it lies on disk; the accessors below decode and
/// encode its little-endian fields in place.
struct image_header {
    unsigned char raw[header_size];
};
static_assert(sizeof(image_header) == header_size);

std::uint32_t part_count(const image_header& h);
std::uint32_t total_size(const image_header& h);
/// Where partition i starts; i must be below table_capacity.
std::uint32_t part_offset(const image_header& h, std::uint32_t i);
/// The two words at offsets 8 and 12 (k = 0, 1), which no command interprets.
std::uint32_t header_word(const image_header& h, int k);

/// A header holding the magic and nothing else: every other byte zero.
image_header blank_header();
void set_part_count(image_header& h, std::uint32_t n);
void set_total_size(image_header& h, std::uint32_t n);
void set_part_offset(image_header& h, std::uint32_t i, std::uint32_t at);

/// "WUG" and a zero byte.
bool has_magic(const image_header& h);

/// Why an image has no header to work from.
enum class header_fault {
    none,
    /// The read didn't yield the whole header; errno says why, 0 for a file
    /// shorter than the header.
    unreadable,
    no_magic,
    /// More partitions than the table holds: their offsets would lie past the header.
    too_many_parts,
};

/// Reads the header with one read request from the start of the image and
/// says whether there is one that every command can work from.
header_fault check_header(int fd, image_header& h);

/// Why there is no header, in words that name the image as `name`: "fw.bin: 1000 bytes, shorter than the
/// 1928-byte header", "fw.bin: Is a directory", "fw.bin: not an image: it does not begin with "WUG"". Takes
/// the error number the failed read left; call it first.
std::string named_fault(header_fault f, int fd, const std::string& name, const image_header& h);

/// The image's length, found by moving to its end; -1 where it has none (a pipe).
off_t image_length(int fd);

/// How the image's real length stands to the total size its header declares.
enum class size_fit {
    exact,
    file_shorter,
    file_longer,
    /// 4 GiB or more: no 32-bit total size describes it.
    too_large,
    /// A pipe or other stream.
    no_length,
};
size_fit fit_of(const image_header& h, off_t length);

struct extent {
    std::int64_t start;
    /// Negative when the next partition starts before this one.
    std::int64_t size;
};

/// Partition i (below part_count) runs to the start of the next one, the last to total_size.
extent part_extent(const image_header& h, std::uint32_t i);

/// What an image of the given length really holds of the extent, which is what
/// its output gets: nothing for a size of zero or below, and never a byte from
/// past the image's end.
std::int64_t bytes_in_file(const extent& e, off_t length);

/// The bytes an image of the given length holds after its partitions: from
/// its header's total size (or the header's end, where that lies inside the
/// header) to the end of a file longer than the header says.
extent after_parts(const image_header& h, off_t length);

/// The bytes between the header and the first partition, as far as the
/// image holds them; without partitions, all of them up to those after.
extent before_parts(const image_header& h, off_t length);

/// The inverse of the extent rule: partitions of these sizes (at most
/// table_capacity of them) back to back from `first`, written into the
/// header's count, offsets and total size. Returns the total; the fields hold
/// it only when it is at most max_image_size.
std::int64_t lay_out(image_header& h, std::int64_t first, const std::vector<std::int64_t>& sizes);
