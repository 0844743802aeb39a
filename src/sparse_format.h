// sparse_format.h - the Android sparse image as it lies on disk: its magic, header sizes and chunk types
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t sparse_magic = 0xed26ff3a;
/// The major version readers take; the minor one says nothing a reader needs.
constexpr std::uint16_t sparse_major_version = 1;
/// The shortest file and chunk headers: writers may make theirs longer.
constexpr std::size_t sparse_header_min = 28;
constexpr std::size_t chunk_header_min = 12;

constexpr std::uint16_t chunk_raw = 0xcac1;
constexpr std::uint16_t chunk_fill = 0xcac2;
constexpr std::uint16_t chunk_dont_care = 0xcac3;
constexpr std::uint16_t chunk_crc32 = 0xcac4;

// libsparse keeps block sizes and a chunk's block count in signed 32-bit
// numbers: it refuses 2 GiB blocks and chunks of 2^31 blocks. Below those,
// no product or sum of sizes comes near 2^63.
constexpr std::uint32_t max_block = 0x7fffffff;
constexpr std::uint32_t max_chunk_blocks = 0x7fffffff;
/// A chunk's total size is a 32-bit field: a raw chunk holds no more.
constexpr std::int64_t max_chunk_bytes = 0xffffffff;
