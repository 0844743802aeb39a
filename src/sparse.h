// sparse.h - the Android sparse image: its chunk table read and checked, its expanded bytes on demand, and
// a partition written again in its style
#pragma once

#include "partition.h"
#include "view.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class progress;

/// The sparse image's own header, as it stands at its start.
struct sparse_header {
    std::uint16_t header_size;
    std::uint16_t chunk_header_size;
    /// At least 1 and below 2 GiB, so that no product of sizes below overflows.
    std::uint32_t block;
    std::uint32_t blocks;
    std::uint32_t chunks;
    /// A CRC-32 of the expanded bytes, or 0 where the writer left it out.
    std::uint32_t checksum;
};

/// One chunk of the table, checked against the header and the partition.
struct sparse_chunk {
    enum class kind : std::uint8_t { raw, fill, hole, crc };
    kind what;
    /// From 0, in table order.
    std::uint32_t number;
    /// Where its header lies in the partition, and the bytes it takes there
    /// with its body.
    std::int64_t at;
    std::int64_t stored;
    /// Where its bytes lie in the expanded image, and how many; a checksum
    /// stands for none.
    std::int64_t out;
    std::int64_t len;
    /// A fill's 32-bit word, or a checksum's CRC-32 of the bytes before it.
    std::uint32_t value;
};

/// Whether a partition begins with the sparse image's magic.
bool has_sparse_magic(int fd, std::int64_t start, std::int64_t held);

/// Reads the sparse image's header, and checks it as libsparse does: the
/// magic, version 1, headers no shorter than the format's, a block size of 1
/// byte up to 2 GiB, and no more chunks than the partition has room for.
/// False with `why` set otherwise.
bool read_sparse_header(const part_bytes& p, sparse_header& h, std::string& why);

/// Walks a table's chunks in order, checking each as libsparse does (a
/// known type, a size that matches its blocks, no more blocks than the
/// header's, none past the partition's end) and, after the last, that they
/// add up to the header's blocks. Reads the table through a window of its
/// own, so that a table of many chunks takes few reads.
class sparse_walk {
  public:
    sparse_walk(const part_bytes& p, const sparse_header& h, std::size_t size = 64 << 10);

    /// Goes back to chunk k (from 0), whose header lies at `pos` and whose
    /// bytes start at `out` of the expanded image: a place an earlier walk
    /// found.
    void restart(std::uint32_t k, std::int64_t pos, std::int64_t out);

    /// n bytes of raw chunk c's data from `off`, out of the walk's window
    /// where they fit in it: a table of many small chunks is then read in a
    /// few large reads. Null where they don't fit, or can't be read.
    const unsigned char* body(const sparse_chunk& c, std::int64_t off, std::size_t n);

    /// The next chunk. False at the table's end, with `why` empty, or where
    /// the table does not add up, with `why` saying how.
    bool next(sparse_chunk& c, std::string& why);

  private:
    const unsigned char* bytes(std::int64_t pos, std::size_t n);

    part_bytes part;
    sparse_header head;
    std::vector<unsigned char> window;
    std::int64_t from = 0;
    std::int64_t got = 0;
    std::uint32_t number = 0;
    std::int64_t at = 0;
    std::uint64_t blocks = 0;
};

/// A table that adds up, with a place to start walking every `stride`
/// chunks: as few places as the caller can keep in memory, however many
/// chunks the table has.
struct sparse_table {
    sparse_header h{};
    /// The expanded image's size.
    std::int64_t size = 0;
    /// The expanded bytes that raw chunks and fills of anything but zeros
    /// stand for: what a file of them takes on disk.
    std::int64_t allocated = 0;
    /// Whether it has checksum chunks.
    bool checksums = false;
    std::uint32_t stride = 1;
    struct mark {
        /// Where its chunk's bytes start in the expanded image.
        std::int64_t out;
        /// Where its chunk's header lies in the partition (below 4 GiB).
        std::uint32_t at;
        /// Whether the chunks from here to the next mark expand to data, and
        /// to zeros (don't-care, fills of zeros): a seek passes over the
        /// places that hold none of what it looks for.
        bool data;
        bool zeros;
    };
    std::vector<mark> marks;
};

/// Reads and checks the whole table of the sparse image in p, keeping at
/// most `marks` places to start from (at least 1). False with `why` set where
/// it does not add up; never reads outside the partition.
bool read_sparse(const part_bytes& p, sparse_table& t, std::string& why, std::size_t marks = 1);

/// n bytes of chunk c from `off` on, as it expands: read from the partition
/// where it is raw (fewer where the image holds fewer now, -1 with errno set
/// where the read fails), made where it is a fill or a hole.
std::int64_t expand_chunk(const part_bytes& p, const sparse_header& h, const sparse_chunk& c,
                          std::int64_t off, char* to, std::int64_t n);

/// Whether chunk c expands to zeros only: a hole, or a fill that writes
/// nothing but zeros.
bool expands_to_zeros(const sparse_header& h, const sparse_chunk& c);

/// A place in a table that a walk came to, kept to start the next walk
/// from: reads that follow one another then walk each chunk once.
struct sparse_cursor {
    std::uint32_t number = 0;
    std::int64_t at = 0;
    std::int64_t out = -1;
};

/// Up to len bytes of the expanded image from `at`. The bytes read (fewer
/// past the end, or where the image holds fewer now), or -1 with errno set:
/// EIO where the table no longer adds up. Starts from `near` where it lies
/// between the nearest mark and `at`, and leaves there the chunk it ended in.
std::int64_t read_expanded(const sparse_table& t, const part_bytes& p, char* buf, std::int64_t len,
                           std::int64_t at, sparse_cursor* near = nullptr);

/// The chunk that holds byte `at` of the expanded image (a chunk of no
/// blocks never does), found from `near` as read_expanded does. False where
/// `at` lies past the end or the table no longer adds up.
bool chunk_at(const sparse_table& t, const part_bytes& p, std::int64_t at, sparse_chunk& c,
              sparse_cursor* near = nullptr);

/// The sparse image in p expanded, as a view: its don't-care chunks and
/// fills of zeros are holes, its raw chunks lie in the image. Its table is
/// read and checked once, keeping at most `marks` places to start from;
/// null with `why` set where it does not add up.
std::unique_ptr<view> open_expanded(const part_bytes& p, std::string& why, std::size_t marks = 1024);

/// How writing a partition in the style of its original went: the bytes
/// written, the chunks, those of them copied from the original as they
/// stand, and on a failure which side failed and its error number (0 for a
/// file that ended before its length).
struct sparse_written {
    std::int64_t size = 0;
    std::uint32_t chunks = 0;
    std::uint32_t kept = 0;
    enum class failure { none, original, file, out, too_large } failed = failure::none;
    int err = 0;
};

/// Writes the first `length` bytes of `file`, an expanded image, to `out`
/// from its position on, as a sparse image in the style of the original in
/// p, whose table t adds up: its headers, its block size, and its expanded
/// size (a longer file gets the blocks it needs more). Every chunk whose
/// bytes file holds unchanged is copied as it stands, so that an unchanged
/// file gives the original back byte for byte; the blocks of the others
/// become raw chunks, fills where a block is one repeated 32-bit word, or
/// don't-care where the original had that and file holds zeros; past file's
/// end, don't-care. A block the original stored is written even where it is
/// now zeros, since a device keeps old bytes under don't-care. Checksums are
/// computed afresh where the original has them and anything changed, and
/// bytes after the original's last chunk are kept. out must be a regular
/// file, written only where the image grows. The expanded bytes done are
/// added to `shown`, where there is one.
sparse_written write_sparse_like(const part_bytes& p, const sparse_table& t, int file, std::int64_t length,
                                 int out, progress* shown = nullptr);

/// Where the next data (or hole, with `hole`) lies at or after `at`, as
/// SEEK_DATA and SEEK_HOLE find it: holes are the don't-care chunks and
/// fills of zeros, and the end of the image counts as one. -1 with errno
/// ENXIO where `at` lies at or past the end or no data follows it, EIO where
/// the table no longer adds up.
std::int64_t seek_expanded(const sparse_table& t, const part_bytes& p, std::int64_t at, bool hole);
