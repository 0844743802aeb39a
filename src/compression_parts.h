// compression_parts.h - what the compressions share inside: the range read in pieces, the sink, and each
// compression's decoding and encoding behind one face
#pragma once

#include "compression.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

/// How much of a range is read at a time, and how much compressed output is held before it goes
/// to the sink.
constexpr std::size_t piece_bytes = std::size_t{64} << 10;

/// The libraries count bytes in 32 bits: a call is given at most this much at a time.
constexpr std::size_t call_max = std::size_t{1} << 30;

/// "the gzip stream", "the uncompressed data": what a message says failed.
std::string stream_words(compression c);

/// "there is not enough memory for the gzip stream".
std::string no_memory(compression c);

/// One stream's range of a file, read in pieces of piece_bytes with pread and never past its end.
class range_source {
  public:
    /// The range must lie within 0 and INT64_MAX (the caller checks); allocates its piece.
    range_source(compression c, int file, std::int64_t from, std::int64_t bytes);
    /// The bytes read in and not yet taken.
    const unsigned char* data() const { return buf.get() + head; }
    std::size_t size() const { return tail - head; }
    /// Takes n of the bytes held (n <= size()).
    void take(std::size_t n) { head += n; }
    /// Moves the bytes held to the piece's start and reads on until `want` (at most piece_bytes)
    /// are held or the range is all read in; false on a read error or a file that ends before
    /// the range does, with why set.
    bool fill(std::size_t want, std::string& why);
    /// Whether every byte of the range has been read in.
    bool drained() const { return fetched == len; }
    /// The bytes of the range taken so far, and those not yet taken.
    std::int64_t taken() const { return fetched - static_cast<std::int64_t>(size()); }
    std::int64_t left() const { return len - taken(); }

  private:
    compression what;
    int fd;
    std::int64_t start, len, fetched = 0;
    std::unique_ptr<unsigned char[]> buf;
    std::size_t head = 0, tail = 0;
};

/// One compression's side of decompressor::read.
class decoding {
  public:
    virtual ~decoding() = default;
    /// Up to n (at least 1) bytes; 0 where the stream ended before any; -1 with why set. Sets
    /// `ended` once the stream's end has been taken from the source.
    virtual std::int64_t read(unsigned char* to, std::size_t n, std::string& why) = 0;
    bool ended = false;
};

/// Where a compressor's output goes, counted.
struct sink {
    compression what;
    std::function<bool(const unsigned char*, std::size_t)> out;
    std::int64_t written = 0;
    /// Gives n bytes to `out`: false with why set where it fails (or throws).
    bool put(const unsigned char* p, std::size_t n, std::string& why);
};

/// One compression's side of compressor::write and finish; each false with why set.
class encoding {
  public:
    virtual ~encoding() = default;
    virtual bool write(const unsigned char* p, std::size_t n, std::string& why) = 0;
    virtual bool finish(std::string& why) = 0;
};

/// A library decoder's or encoder's one call: what it took and gave, and whether the stream went
/// on, ended, or failed (with why set).
struct step {
    std::size_t took = 0;
    std::size_t gave = 0;
    enum { going, end, failed } outcome = going;
};

/// One call of a library whose stream holds next_in, avail_in, next_out and avail_out (zlib's,
/// libbz2's, liblzma's): the stream pointed at the bytes, `call` made, and what it took and
/// gave, with what the call returned for the caller to judge.
template <class Stream, class Call>
// NOLINTNEXTLINE(readability-non-const-parameter): the library writes through `to`
auto stream_call(Stream& z, const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
                 Call call)
{
    using in_byte = std::remove_pointer_t<decltype(z.next_in)>;
    using out_byte = std::remove_pointer_t<decltype(z.next_out)>;
    // The libraries never write through next_in, const or not in their headers.
    z.next_in = reinterpret_cast<in_byte*>(const_cast<unsigned char*>(from));
    z.avail_in = static_cast<decltype(z.avail_in)>(have);
    z.next_out = reinterpret_cast<out_byte*>(to);
    z.avail_out = static_cast<decltype(z.avail_out)>(room);
    const auto rc = call();
    step s;
    s.took = have - z.avail_in;
    s.gave = room - z.avail_out;
    return std::make_pair(s, rc);
}

/// Whether a library's decoder or encoder (`role`) started: false with why set where not, in
/// its memory's words where that is what it lacked.
bool started(compression c, const char* role, bool ok, bool out_of_memory, long rc, std::string& why);

/// A library's stream (zlib's, libbz2's), ended by `end` when it goes where it was begun.
template <class Stream, int (*end)(Stream*)> struct ended_stream {
    Stream z{};
    bool begun = false;
    ended_stream() = default;
    ended_stream(const ended_stream&) = delete;
    ended_stream& operator=(const ended_stream&) = delete;
    ~ended_stream()
    {
        if (begun)
            end(&z);
    }
    /// Whether the library's start, which returned rc, went well (`ok`): begun then, to be
    /// ended; why set where not.
    bool begin(compression c, const char* role, int rc, int ok, int out_of_memory, std::string& why)
    {
        begun = started(c, role, rc == ok, rc == out_of_memory, rc, why);
        return begun;
    }
};

/// Each compression's coder, of the reader's or the writer's classes (Plain, Gzip, Lzma for xz
/// and lzma alike, Bzip2, Zstd, each built on `arg`; lz4's from its own function), ready:
/// started, or null with why set.
template <class Face, class Plain, class Gzip, class Lzma, class Bzip2, class Zstd, class Arg>
std::unique_ptr<Face> coder_for(compression c, Arg& arg, std::unique_ptr<Face> (*lz4)(Arg&), std::string& why)
{
    if (c == compression::none)
        return std::make_unique<Plain>(arg);
    if (c == compression::lz4_legacy)
        return lz4(arg);
    const auto ready = [&](auto made) -> std::unique_ptr<Face> {
        if (!made->start(why))
            return nullptr;
        return made;
    };
    switch (c) {
    case compression::gzip: return ready(std::make_unique<Gzip>(arg));
    case compression::xz:
    case compression::lzma: return ready(std::make_unique<Lzma>(c, arg));
    case compression::bzip2: return ready(std::make_unique<Bzip2>(arg));
    case compression::zstd: return ready(std::make_unique<Zstd>(arg));
    default: break;
    }
    why = "no coder for compression " + std::to_string(static_cast<int>(c));
    return nullptr;
}

/// Each compression's decoding of `in`, ready (it may have read the stream's head), and its
/// encoding into `out`; null with why set where it can't be had. They may throw std::bad_alloc.
std::unique_ptr<decoding> decoding_for(compression c, range_source& in, std::string& why);
std::unique_ptr<encoding> encoding_for(compression c, sink& out, std::string& why);

/// The lz4 legacy frame's reader and writer (lz4_legacy.cpp); they may throw std::bad_alloc.
std::unique_ptr<decoding> lz4_legacy_decoding(range_source& in);
std::unique_ptr<encoding> lz4_legacy_encoding(sink& out);
