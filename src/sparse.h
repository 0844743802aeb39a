// sparse.h - the Android sparse image's chunk table: what each range of the expanded image holds
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// One chunk of the expanded image: `len` bytes from `out` on, which are the
/// partition's bytes from `in` on (raw), a 4-byte pattern repeated (fill), or
/// zeros that the image does not store (a hole: "don't care").
struct sparse_chunk {
    enum class kind : std::uint8_t { raw, fill, hole };
    std::int64_t out;
    std::int64_t len;
    std::int64_t in;
    std::uint32_t fill;
    kind what;
};

/// The expanded image: its size and its chunks, back to back from 0.
struct sparse_image {
    std::int64_t size = 0;
    std::vector<sparse_chunk> chunks;
};

/// The most chunks a table may have: enough for any image img2simg makes,
/// few enough that the table stays small in memory.
constexpr std::uint32_t max_sparse_chunks = 1 << 18;

/// Whether a partition begins with the sparse image's magic.
bool has_sparse_magic(int fd, std::int64_t start, std::int64_t held);

/// Reads the chunk table of the sparse image in the `held` bytes of a
/// partition at `start` of the image fd. Returns false with `why` set where
/// the table doesn't add up: sizes that overflow, chunks past the
/// partition's end, a block count other than the header's; never reads
/// outside the partition.
bool read_sparse(int fd, std::int64_t start, std::int64_t held, sparse_image& img, std::string& why);

/// Up to len bytes of the expanded image from `at`, read from the partition
/// at `start` where a chunk is raw. The bytes read (fewer past the end, or
/// where the image holds fewer now), or -1 with errno set.
std::int64_t read_expanded(const sparse_image& img, int fd, std::int64_t start, char* buf, std::int64_t len,
                           std::int64_t at);

/// Where the next data (or hole, with `hole`) lies at or after `at`, as
/// SEEK_DATA and SEEK_HOLE find it: holes are the don't-care chunks and the
/// fills of zeros, and the end of the image counts as one.
/// -1 where `at` lies at or past the end.
std::int64_t seek_expanded(const sparse_image& img, std::int64_t at, bool hole);
