// image_header.h - the header at the start of every image, its checks and the extent rule
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t header_size = 1928;
// Offsets 20 to 1928 hold the table: room for 477 entries, not 478.
constexpr std::uint32_t table_capacity = 477;
constexpr std::uint32_t standard_count = 7;

/// The header exactly as it lies on disk; the accessors below decode its
/// little-endian fields in place.
struct image_header {
    unsigned char raw[header_size];
};
static_assert(sizeof(image_header) == header_size);

std::uint32_t part_count(const image_header& h);
std::uint32_t total_size(const image_header& h);
/// Where partition i starts; i must be below table_capacity.
std::uint32_t part_offset(const image_header& h, std::uint32_t i);

struct extent {
    std::int64_t start;
    /// Negative when the next partition starts before this one.
    std::int64_t size;
};

/// Partition i (below part_count) runs to the start of the next one, the last to total_size.
extent part_extent(const image_header& h, std::uint32_t i);

/// Reads and checks the header of the open image. Returns only if the header
/// passed its checks and lists at least one partition (at most table_capacity);
/// every other outcome ends the process.
const image_header& read_image_header(int fd);
