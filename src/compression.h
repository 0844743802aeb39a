// compression.h - the compressions a ramdisk is stored in, read and written as streams in bounded memory
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class compression { none, gzip, lz4_legacy, xz, lzma, bzip2, zstd };

/// The most dictionary (xz, lzma) or window (zstd) a stream may ask for: one that asks for more is
/// refused before its memory is taken.
constexpr std::uint64_t dictionary_max = 8 << 20;

/// The compression whose signature the n leading bytes carry; none where they carry none
/// (a plain cpio archive, zeros, anything else). lzma (no magic of its own) only where its
/// 13-byte header is plausible: properties byte below 225, a dictionary size that is a power of
/// two or 2^n + 2^(n-1) from 4 KiB up, as the kernel's own detection of it takes 0x5d 0x00 0x00.
compression compression_of(const unsigned char* head, std::size_t n);

/// As messages and the listing name it: "gzip", "lz4 (legacy)", "xz", "lzma", "bzip2", "zstd",
/// "none".
const char* compression_name(compression c);

/// Whether the toolkit can write the compression again (all of them where the library is built in).
bool writable(compression c);

/// Decompresses one stream of `c` whose compressed bytes lie at [start, start + len) of fd,
/// read with pread (the file position is not used); never reads outside that range.
/// One stream is one gzip member, one xz stream (no padding after it), one .lzma file, one
/// bzip2 stream, one zstd frame. An lz4 legacy stream, which has no end marker, ends at the end
/// of the range, or before a chunk size of 0 (zero padding) or the magic again (another
/// archive, read with a decompressor of its own from start + consumed()); 1 to 3 bytes left
/// after a block are padding where they are zeros and a chunk size cut short otherwise.
/// none ends at the end of the range.
class decompressor {
  public:
    decompressor(compression c, int fd, std::int64_t start, std::int64_t len);
    ~decompressor();
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;
    /// Up to n decompressed bytes into `to`: the count; 0 once the stream has ended at its own
    /// end marker; -1 on a failure (damaged data, input ending before the stream does, a
    /// stream needing more memory than the bound, a read error), with why() saying so in a
    /// phrase ("the xz data is damaged (...)", "the gzip stream ends before its end",
    /// "the xz stream needs a 64 MiB dictionary, more than the 8 MiB allowed"). After the end
    /// every read gives 0 again, after a failure -1 again; n of 0 gives 0 and reads nothing.
    std::int64_t read(unsigned char* to, std::size_t n);
    /// The compressed bytes the stream took, valid once read has returned 0: what follows
    /// (padding, another archive) begins at start + consumed().
    std::int64_t consumed() const;
    const std::string& why() const;

  private:
    struct state;
    std::unique_ptr<state> s;
};

/// Compresses into a sink, in the form the kernel reads: gzip at the best level (9), lz4 legacy
/// frame (magic 0x184c2102, independent blocks each a 32-bit little-endian compressed size and
/// an LZ4 block of at most 8 MiB uncompressed) at the high-compression level, xz with a CRC32
/// check and LZMA2 alone (no BCJ or delta filter: the kernel's decoder may lack them), lzma
/// ("alone" header, size unknown and an end marker, as `xz --format=lzma` writes), bzip2 -9,
/// zstd (a level whose window stays in the bound), none (bytes as they are).
class compressor {
  public:
    /// `out` takes each piece of compressed output; false from it is a write failure.
    compressor(compression c, std::function<bool(const unsigned char*, std::size_t)> out);
    ~compressor();
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;
    /// False on a failure (of `out`, of memory, a write after finish), with why() saying so;
    /// every later call is then false too.
    bool write(const unsigned char* p, std::size_t n);
    /// Ends the stream (trailer, end marker); nothing may be written after.
    bool finish();
    /// Compressed bytes given to `out` so far.
    std::int64_t written() const;
    const std::string& why() const;

  private:
    struct state;
    std::unique_ptr<state> s;
};
