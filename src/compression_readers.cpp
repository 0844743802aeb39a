// compression_readers.cpp - the libraries' decoders behind decompressor: zlib, liblzma, libbz2 and libzstd,
// each held to the bound, and the plain bytes of a range
#include "compression_parts.h"

#include "le.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// ZSTD_d_windowLogMax of the bound: 2^23 is 8 MiB.
constexpr int window_log_max = 23;
static_assert(std::uint64_t{1} << window_log_max == dictionary_max, "the zstd window is the bound");
// liblzma counts a decoder's dictionary and its own state (64 KiB and a little for LZMA2, as
// lzma_raw_decoder_memusage says of an 8 MiB dictionary: 8,454,200 bytes); the next dictionary
// an LZMA2 header can name, 12 MiB, is far past the limit.
constexpr std::uint64_t lzma_memlimit = dictionary_max + (256 << 10);
// A zstd frame header is at most this long.
constexpr std::size_t zstd_header_max = 18;

// "64 MiB", "1 GiB", "8388609-byte": a memory size as a message names it before a noun.
std::string size_words(std::uint64_t bytes)
{
    const std::pair<std::uint64_t, const char*> units[] = {
        {1 << 30, " GiB"}, {1 << 20, " MiB"}, {1 << 10, " KiB"}};
    for (const auto& [unit, name] : units)
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + name;
    return std::to_string(bytes) + "-byte";
}

// "an 8 MiB", "a 64 MiB": numbers said with a vowel first (8, 11, 18, 80 and on) take "an".
std::string with_article(const std::string& words)
{
    const std::size_t digits = words.find_first_not_of("0123456789");
    const std::string number = words.substr(0, digits);
    const bool vowel =
        words[0] == '8' || ((number.size() == 2 || number.size() == 5 || number.size() == 8) &&
                            (number.compare(0, 2, "11") == 0 || number.compare(0, 2, "18") == 0));
    return (vowel ? "an " : "a ") + words;
}

std::string too_much(compression c, std::uint64_t needed, const char* what)
{
    return stream_words(c) + " needs " + with_article(size_words(needed)) + " " + what + ", more than the " +
           size_words(dictionary_max) + " allowed";
}

std::string damaged(compression c, const std::string& detail)
{
    return std::string("the ") + compression_name(c) + " data is damaged (" + detail + ")";
}

std::string cut_short(compression c) { return stream_words(c) + " ends before its end"; }

// The largest dictionary an LZMA2 header can name (2^n or 3 * 2^(n-1)) within what liblzma says
// a decoder needs: its own few KiB on top are less than the step to the next size.
std::uint64_t dictionary_within(std::uint64_t usage)
{
    std::uint64_t best = 0;
    for (int n = 12; n < 63; n++) {
        const std::uint64_t two = std::uint64_t{1} << n;
        const std::uint64_t three = two + (two >> 1);
        if (two <= usage)
            best = two;
        if (three <= usage)
            best = three;
    }
    return best ? best : usage;
}

// The window a zstd frame header asks for: its window descriptor, or where it is one segment
// its content size; 0 where the header is cut short.
std::uint64_t zstd_window(const unsigned char* h, std::size_t n)
{
    if (n < 6)
        return 0;
    const unsigned descriptor = h[4];
    const bool single = descriptor & 0x20;
    if (!single) {
        const unsigned wd = h[5];
        const std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
        return base + (base / 8) * (wd & 7);
    }
    const std::size_t id_bytes[] = {0, 1, 2, 4};
    const std::size_t size_bytes[] = {1, 2, 4, 8};
    const std::size_t at_size = 5 + id_bytes[descriptor & 3];
    const std::size_t len = size_bytes[descriptor >> 6];
    if (at_size + len > n)
        return 0;
    std::uint64_t size = 0;
    for (std::size_t k = len; k-- > 0;)
        size = size << 8 | h[at_size + k];
    return len == 2 ? size + 256 : size;
}

class library_decoding : public decoding {
  public:
    library_decoding(compression c, range_source& source) : what(c), in(source) {}

    /// Prepares the library, which may read the stream's head first.
    virtual bool start(std::string& why) = 0;

    std::int64_t read(unsigned char* to, std::size_t n, std::string& why) override
    {
        const std::size_t room = std::min(n, call_max);
        for (;;) {
            if (in.size() == 0 && !in.drained() && !in.fill(piece_bytes, why))
                return -1;
            const step s = code(in.data(), in.size(), to, room, why);
            in.take(s.took);
            if (s.outcome == step::failed)
                return -1;
            if (s.outcome == step::end) {
                ended = true;
                return static_cast<std::int64_t>(s.gave);
            }
            if (s.gave > 0)
                return static_cast<std::int64_t>(s.gave);
            // Nothing taken or given with room to give: the input has run out, or the library is
            // stuck, which no loop may wait out.
            if (s.took == 0) {
                why = in.size() == 0 ? cut_short(what) : damaged(what, "its decoder takes no more of it");
                return -1;
            }
        }
    }

  protected:
    compression what;
    range_source& in;

    virtual step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
                      std::string& why) = 0;
};

class gzip_decoding final : public library_decoding {
  public:
    explicit gzip_decoding(range_source& source) : library_decoding(compression::gzip, source) {}
    bool start(std::string& why) override
    {
        // 15 + 16: a gzip member and nothing else, whose end is the stream's end.
        return stream.begin(what, "decoder", inflateInit2(&z, 15 + 16), Z_OK, Z_MEM_ERROR, why);
    }

  private:
    // Ended by inflateEnd once begun.
    ended_stream<z_stream, inflateEnd> stream;
    z_stream& z = stream.z;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        auto [s, rc] = stream_call(z, from, have, to, room, [&] { return inflate(&z, Z_NO_FLUSH); });
        if (rc == Z_STREAM_END) {
            s.outcome = step::end;
        } else if (rc == Z_MEM_ERROR) {
            why = no_memory(what);
            s.outcome = step::failed;
        } else if (rc == Z_NEED_DICT) {
            why = damaged(what, "it asks for a preset dictionary");
            s.outcome = step::failed;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            why = damaged(what, z.msg ? z.msg : "error " + std::to_string(rc));
            s.outcome = step::failed;
        }
        return s;
    }
};

// xz and lzma alike: liblzma's stream decoder (one stream, no padding) or its .lzma decoder.
class lzma_decoding final : public library_decoding {
  public:
    lzma_decoding(compression c, range_source& source) : library_decoding(c, source) {}
    ~lzma_decoding() override { lzma_end(&z); }

    bool start(std::string& why) override
    {
        if (what == compression::lzma) {
            // The header says the dictionary: a stream that asks for too much is refused by its
            // exact size, before anything is taken.
            if (!in.fill(13, why))
                return false;
            if (in.size() < 13) {
                why = cut_short(what);
                return false;
            }
            if (in.data()[0] >= 225) {
                why = damaged(what, "a properties byte of " + std::to_string(in.data()[0]));
                return false;
            }
            const std::uint32_t dictionary = le32(in.data() + 1);
            if (dictionary > dictionary_max) {
                why = too_much(what, dictionary, "dictionary");
                return false;
            }
        }
        const lzma_ret rc = what == compression::lzma ? lzma_alone_decoder(&z, lzma_memlimit)
                                                      : lzma_stream_decoder(&z, lzma_memlimit, 0);
        if (rc != LZMA_OK)
            why = rc == LZMA_MEM_ERROR
                      ? no_memory(what)
                      : stream_words(what) + "'s decoder could not start (" + std::to_string(rc) + ")";
        return rc == LZMA_OK;
    }

  private:
    lzma_stream z = LZMA_STREAM_INIT;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        auto [s, rc] = stream_call(z, from, have, to, room, [&] { return lzma_code(&z, LZMA_RUN); });
        s.outcome = step::failed;
        switch (rc) {
        case LZMA_OK:
        case LZMA_BUF_ERROR: s.outcome = step::going; break;
        case LZMA_STREAM_END: s.outcome = step::end; break;
        case LZMA_MEMLIMIT_ERROR:
            why = too_much(what, dictionary_within(lzma_memusage(&z)), "dictionary");
            break;
        case LZMA_MEM_ERROR: why = no_memory(what); break;
        case LZMA_FORMAT_ERROR:
            why = damaged(what, std::string("no ") + compression_name(what) + " header");
            break;
        case LZMA_OPTIONS_ERROR: why = damaged(what, "options this decoder lacks"); break;
        case LZMA_DATA_ERROR: why = damaged(what, "corrupt data"); break;
        default: why = damaged(what, "error " + std::to_string(rc)); break;
        }
        return s;
    }
};

class bzip2_decoding final : public library_decoding {
  public:
    explicit bzip2_decoding(range_source& source) : library_decoding(compression::bzip2, source) {}
    bool start(std::string& why) override
    {
        // The ordinary decoder, not the small one: 3.6 MB for a block of 900 kB, at most.
        return stream.begin(what, "decoder", BZ2_bzDecompressInit(&z, 0, 0), BZ_OK, BZ_MEM_ERROR, why);
    }

  private:
    // Ended by BZ2_bzDecompressEnd once begun.
    ended_stream<bz_stream, BZ2_bzDecompressEnd> stream;
    bz_stream& z = stream.z;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        auto [s, rc] = stream_call(z, from, have, to, room, [&] { return BZ2_bzDecompress(&z); });
        if (rc == BZ_STREAM_END) {
            s.outcome = step::end;
        } else if (rc != BZ_OK) {
            s.outcome = step::failed;
            why = rc == BZ_MEM_ERROR          ? no_memory(what)
                  : rc == BZ_DATA_ERROR_MAGIC ? damaged(what, "no bzip2 header")
                  : rc == BZ_DATA_ERROR       ? damaged(what, "corrupt data")
                                              : damaged(what, "error " + std::to_string(rc));
        }
        return s;
    }
};

class zstd_decoding final : public library_decoding {
  public:
    explicit zstd_decoding(range_source& source) : library_decoding(compression::zstd, source) {}
    ~zstd_decoding() override { ZSTD_freeDCtx(z); }

    bool start(std::string& why) override
    {
        // The frame header is kept for the message of a window too large.
        if (!in.fill(zstd_header_max, why))
            return false;
        head_bytes = std::min(in.size(), zstd_header_max);
        std::memcpy(head, in.data(), head_bytes);
        z = ZSTD_createDCtx();
        if (!z) {
            why = no_memory(what);
            return false;
        }
        const std::size_t rc = ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, window_log_max);
        if (ZSTD_isError(rc))
            why = std::string("the zstd decoder could not start (") + ZSTD_getErrorName(rc) + ")";
        return !ZSTD_isError(rc);
    }

  private:
    ZSTD_DCtx* z = nullptr;
    unsigned char head[zstd_header_max] = {};
    std::size_t head_bytes = 0;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        ZSTD_inBuffer source{from, have, 0};
        ZSTD_outBuffer target{to, room, 0};
        const std::size_t rc = ZSTD_decompressStream(z, &target, &source);
        step s;
        s.took = source.pos;
        s.gave = target.pos;
        if (ZSTD_isError(rc)) {
            s.outcome = step::failed;
            const ZSTD_ErrorCode e = ZSTD_getErrorCode(rc);
            if (e == ZSTD_error_frameParameter_windowTooLarge)
                why = too_much(what, zstd_window(head, head_bytes), "window");
            else if (e == ZSTD_error_memory_allocation)
                why = no_memory(what);
            else
                why = damaged(what, ZSTD_getErrorName(rc));
        } else if (rc == 0) {
            // 0 only once the frame is whole and all of it given: the stream is one frame.
            s.outcome = step::end;
        }
        return s;
    }
};

// The range's bytes as they are, to its end.
class plain_decoding final : public decoding {
  public:
    explicit plain_decoding(range_source& source) : in(source) {}

    std::int64_t read(unsigned char* to, std::size_t n, std::string& why) override
    {
        if (in.size() == 0 && !in.drained() && !in.fill(piece_bytes, why))
            return -1;
        if (in.size() == 0) {
            ended = true;
            return 0;
        }
        const std::size_t k = std::min(n, in.size());
        std::memcpy(to, in.data(), k);
        in.take(k);
        return static_cast<std::int64_t>(k);
    }

  private:
    range_source& in;
};

} // namespace

std::unique_ptr<decoding> decoding_for(compression c, range_source& in, std::string& why)
{
    return coder_for<decoding, plain_decoding, gzip_decoding, lzma_decoding, bzip2_decoding, zstd_decoding>(
        c, in, lz4_legacy_decoding, why);
}
