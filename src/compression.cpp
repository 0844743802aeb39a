// compression.cpp - the compressions a ramdisk is stored in: what leading bytes say, the range read in
// pieces, and the libraries' decoders and encoders behind decompressor and compressor
#include "compression.h"

#include "compression_parts.h"
#include "le.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <utility>

#include <unistd.h>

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
// Preset 6 with a 512 KiB dictionary: lzma_raw_encoder_memusage gives 7,180,811 bytes for LZMA2
// (7,115,107 for lzma's LZMA1) where 1 MiB would take 13,210,123, past the writer's 8 MiB.
constexpr std::uint32_t xz_dictionary = 512 << 10;
// Level 19's search with the window, chain and hash tables cut down: ZSTD_estimateCStreamSize
// gives 6,816,223 bytes where level 19 as it stands (8 MiB window, 2^24 chain, 2^22 hash) takes
// 93,848,031. On a 19.7 MB cpio archive that made 6,297,721 bytes in 10.7 s, against level 6's
// 6,955,136 in 0.8 s at the same 2 MiB window and xz's 6,761,816 in 11.5 s.
constexpr int zstd_level = 19;
constexpr int zstd_window_log = 21;
constexpr int zstd_chain_log = 19;
constexpr int zstd_hash_log = 18;
// The libraries count bytes in 32 bits: calls are given at most this much at a time.
constexpr std::size_t call_max = std::size_t{1} << 30;
// A zstd frame header is at most this long.
constexpr std::size_t zstd_header_max = 18;

bool at(const unsigned char* head, std::size_t n, std::initializer_list<unsigned char> magic)
{
    return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
}

// The dictionary sizes the lzma header takes as the kernel's and liblzma's own writers make them:
// 2^n or 2^n + 2^(n-1), at least 4 KiB.
bool lzma_dictionary(std::uint32_t d)
{
    if (d < 4096)
        return false;
    const std::uint32_t low = d & (~d + 1);
    const std::uint32_t rest = d - low;
    return rest == 0 || rest == low << 1;
}

bool lzma_header(const unsigned char* head, std::size_t n)
{
    return n >= 13 && head[0] < 225 && lzma_dictionary(le32(head + 1));
}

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

std::string no_memory(compression c) { return "there is not enough memory for " + stream_words(c); }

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

// A library decoder's or encoder's one call: what it took and gave, and whether the stream went on,
// ended, or failed (with why set).
struct step {
    std::size_t took = 0, gave = 0;
    enum { going, end, failed } outcome = going;
};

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
    ~gzip_decoding() override
    {
        if (begun)
            inflateEnd(&z);
    }

    bool start(std::string& why) override
    {
        // 15 + 16: a gzip member and nothing else, whose end is the stream's end.
        const int rc = inflateInit2(&z, 15 + 16);
        begun = rc == Z_OK;
        if (!begun)
            why = rc == Z_MEM_ERROR ? no_memory(what)
                                    : "the gzip decoder could not start (" + std::to_string(rc) + ")";
        return begun;
    }

  private:
    z_stream z{};
    bool begun = false;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        z.next_in = const_cast<Bytef*>(from);
        z.avail_in = static_cast<uInt>(have);
        z.next_out = to;
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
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
        z.next_in = from;
        z.avail_in = have;
        z.next_out = to;
        z.avail_out = room;
        const lzma_ret rc = lzma_code(&z, LZMA_RUN);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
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
    ~bzip2_decoding() override
    {
        if (begun)
            BZ2_bzDecompressEnd(&z);
    }

    bool start(std::string& why) override
    {
        // The ordinary decoder, not the small one: 3.6 MB for a block of 900 kB, at most.
        const int rc = BZ2_bzDecompressInit(&z, 0, 0);
        begun = rc == BZ_OK;
        if (!begun)
            why = rc == BZ_MEM_ERROR ? no_memory(what)
                                     : "the bzip2 decoder could not start (" + std::to_string(rc) + ")";
        return begun;
    }

  private:
    bz_stream z{};
    bool begun = false;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
              std::string& why) override
    {
        z.next_in = const_cast<char*>(reinterpret_cast<const char*>(from));
        z.avail_in = static_cast<unsigned>(have);
        z.next_out = reinterpret_cast<char*>(to);
        z.avail_out = static_cast<unsigned>(room);
        const int rc = BZ2_bzDecompress(&z);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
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

std::unique_ptr<decoding> decoding_for(compression c, range_source& in, std::string& why)
{
    std::unique_ptr<library_decoding> d;
    switch (c) {
    case compression::none: return std::make_unique<plain_decoding>(in);
    case compression::lz4_legacy: return lz4_legacy_decoding(in);
    case compression::gzip: d = std::make_unique<gzip_decoding>(in); break;
    case compression::xz:
    case compression::lzma: d = std::make_unique<lzma_decoding>(c, in); break;
    case compression::bzip2: d = std::make_unique<bzip2_decoding>(in); break;
    case compression::zstd: d = std::make_unique<zstd_decoding>(in); break;
    }
    if (!d) {
        why = "no decoder for compression " + std::to_string(static_cast<int>(c));
        return nullptr;
    }
    if (!d->start(why))
        return nullptr;
    return d;
}

// The encoders' output gathered in a piece before it goes to the sink.
class library_encoding : public encoding {
  public:
    library_encoding(compression c, sink& to) : what(c), out(to), buf(new unsigned char[piece_bytes]) {}

    /// Prepares the library.
    virtual bool start(std::string& why) = 0;

    bool write(const unsigned char* p, std::size_t n, std::string& why) override
    {
        while (n > 0) {
            const std::size_t have = std::min(n, call_max);
            const step s = code(p, have, buf.get() + held, piece_bytes - held, false, why);
            if (!settle(s, why))
                return false;
            p += s.took;
            n -= s.took;
        }
        return true;
    }

    bool finish(std::string& why) override
    {
        for (;;) {
            const step s = code(nullptr, 0, buf.get() + held, piece_bytes - held, true, why);
            if (!settle(s, why))
                return false;
            if (s.outcome == step::end)
                return held == 0 || out.put(buf.get(), held, why);
        }
    }

  protected:
    compression what;

    virtual step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room,
                      bool last, std::string& why) = 0;

  private:
    sink& out;
    std::unique_ptr<unsigned char[]> buf;
    std::size_t held = 0;

    // Counts what a call gave, sends a full piece on, and stops a library that neither takes nor
    // gives with room to give.
    bool settle(const step& s, std::string& why)
    {
        if (s.outcome == step::failed)
            return false;
        held += s.gave;
        if (held == piece_bytes) {
            held = 0;
            return out.put(buf.get(), piece_bytes, why);
        }
        if (s.took == 0 && s.gave == 0 && s.outcome != step::end) {
            why = std::string("the ") + compression_name(what) + " encoder takes and gives nothing";
            return false;
        }
        return true;
    }
};

class gzip_encoding final : public library_encoding {
  public:
    explicit gzip_encoding(sink& to) : library_encoding(compression::gzip, to) {}
    ~gzip_encoding() override
    {
        if (begun)
            deflateEnd(&z);
    }

    bool start(std::string& why) override
    {
        // memLevel 8: on a 19.7 MB cpio archive it made 8,247,938 bytes where 9 made 8,272,546,
        // and 128 KiB less memory. With no header given, zlib writes a modification time of 0.
        const int rc = deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        begun = rc == Z_OK;
        if (!begun)
            why = rc == Z_MEM_ERROR ? no_memory(what)
                                    : "the gzip encoder could not start (" + std::to_string(rc) + ")";
        return begun;
    }

  private:
    z_stream z{};
    bool begun = false;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        z.next_in = const_cast<Bytef*>(from);
        z.avail_in = static_cast<uInt>(have);
        z.next_out = to;
        z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
        if (rc == Z_STREAM_END) {
            s.outcome = step::end;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            why = "the gzip encoder failed (" + std::to_string(rc) + ")";
            s.outcome = step::failed;
        }
        return s;
    }
};

class lzma_encoding final : public library_encoding {
  public:
    lzma_encoding(compression c, sink& to) : library_encoding(c, to) {}
    ~lzma_encoding() override { lzma_end(&z); }

    bool start(std::string& why) override
    {
        lzma_options_lzma options;
        if (lzma_lzma_preset(&options, 6)) {
            why = stream_words(what) + "'s encoder has no preset 6";
            return false;
        }
        options.dict_size = xz_dictionary;
        // LZMA2 alone, no BCJ or delta filter: the kernel's decoder may lack them.
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret rc = what == compression::lzma ? lzma_alone_encoder(&z, &options)
                                                      : lzma_stream_encoder(&z, filters, LZMA_CHECK_CRC32);
        if (rc != LZMA_OK)
            why = rc == LZMA_MEM_ERROR
                      ? no_memory(what)
                      : stream_words(what) + "'s encoder could not start (" + std::to_string(rc) + ")";
        return rc == LZMA_OK;
    }

  private:
    lzma_stream z = LZMA_STREAM_INIT;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        z.next_in = from;
        z.avail_in = have;
        z.next_out = to;
        z.avail_out = room;
        const lzma_ret rc = lzma_code(&z, last ? LZMA_FINISH : LZMA_RUN);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
        if (rc == LZMA_STREAM_END) {
            s.outcome = step::end;
        } else if (rc != LZMA_OK) {
            why = rc == LZMA_MEM_ERROR
                      ? no_memory(what)
                      : stream_words(what) + "'s encoder failed (" + std::to_string(rc) + ")";
            s.outcome = step::failed;
        }
        return s;
    }
};

class bzip2_encoding final : public library_encoding {
  public:
    explicit bzip2_encoding(sink& to) : library_encoding(compression::bzip2, to) {}
    ~bzip2_encoding() override
    {
        if (begun)
            BZ2_bzCompressEnd(&z);
    }

    bool start(std::string& why) override
    {
        // Blocks of 900 kB, as bzip2 -9 makes them: 7.6 MB of the encoder's memory.
        const int rc = BZ2_bzCompressInit(&z, 9, 0, 0);
        begun = rc == BZ_OK;
        if (!begun)
            why = rc == BZ_MEM_ERROR ? no_memory(what)
                                     : "the bzip2 encoder could not start (" + std::to_string(rc) + ")";
        return begun;
    }

  private:
    bz_stream z{};
    bool begun = false;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        z.next_in = const_cast<char*>(reinterpret_cast<const char*>(from));
        z.avail_in = static_cast<unsigned>(have);
        z.next_out = reinterpret_cast<char*>(to);
        z.avail_out = static_cast<unsigned>(room);
        const int rc = BZ2_bzCompress(&z, last ? BZ_FINISH : BZ_RUN);
        step s;
        s.took = have - z.avail_in;
        s.gave = room - z.avail_out;
        if (rc == BZ_STREAM_END) {
            s.outcome = step::end;
        } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
            why = "the bzip2 encoder failed (" + std::to_string(rc) + ")";
            s.outcome = step::failed;
        }
        return s;
    }
};

class zstd_encoding final : public library_encoding {
  public:
    explicit zstd_encoding(sink& to) : library_encoding(compression::zstd, to) {}
    ~zstd_encoding() override { ZSTD_freeCCtx(z); }

    bool start(std::string& why) override
    {
        z = ZSTD_createCCtx();
        if (!z) {
            why = no_memory(what);
            return false;
        }
        const std::pair<ZSTD_cParameter, int> settings[] = {
            {ZSTD_c_compressionLevel, zstd_level},
            {ZSTD_c_windowLog, zstd_window_log},
            {ZSTD_c_chainLog, zstd_chain_log},
            {ZSTD_c_hashLog, zstd_hash_log},
            {ZSTD_c_checksumFlag, 1},
        };
        for (const auto& [parameter, value] : settings) {
            const std::size_t rc = ZSTD_CCtx_setParameter(z, parameter, value);
            if (ZSTD_isError(rc)) {
                why = std::string("the zstd encoder could not start (") + ZSTD_getErrorName(rc) + ")";
                return false;
            }
        }
        return true;
    }

  private:
    ZSTD_CCtx* z = nullptr;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        ZSTD_inBuffer source{from, have, 0};
        ZSTD_outBuffer target{to, room, 0};
        const std::size_t rc = ZSTD_compressStream2(z, &target, &source, last ? ZSTD_e_end : ZSTD_e_continue);
        step s;
        s.took = source.pos;
        s.gave = target.pos;
        if (ZSTD_isError(rc)) {
            why = ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation
                      ? no_memory(what)
                      : std::string("the zstd encoder failed (") + ZSTD_getErrorName(rc) + ")";
            s.outcome = step::failed;
        } else if (last && rc == 0) {
            s.outcome = step::end;
        }
        return s;
    }
};

class plain_encoding final : public encoding {
  public:
    explicit plain_encoding(sink& to) : out(to) {}
    bool write(const unsigned char* p, std::size_t n, std::string& why) override
    {
        return out.put(p, n, why);
    }
    bool finish(std::string& /*why*/) override { return true; }

  private:
    sink& out;
};

std::unique_ptr<encoding> encoding_for(compression c, sink& out, std::string& why)
{
    std::unique_ptr<library_encoding> e;
    switch (c) {
    case compression::none: return std::make_unique<plain_encoding>(out);
    case compression::lz4_legacy: return lz4_legacy_encoding(out);
    case compression::gzip: e = std::make_unique<gzip_encoding>(out); break;
    case compression::xz:
    case compression::lzma: e = std::make_unique<lzma_encoding>(c, out); break;
    case compression::bzip2: e = std::make_unique<bzip2_encoding>(out); break;
    case compression::zstd: e = std::make_unique<zstd_encoding>(out); break;
    }
    if (!e) {
        why = "no encoder for compression " + std::to_string(static_cast<int>(c));
        return nullptr;
    }
    if (!e->start(why))
        return nullptr;
    return e;
}

// Where even the message of a failure can't be had.
const std::string& memory_gone()
{
    static const std::string words = "there is not enough memory for the compressed stream";
    return words;
}

// The failure's message where one can be made; false where not even that memory is there.
bool say(std::string& why, compression c) noexcept
{
    try {
        why = no_memory(c);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

compression compression_of(const unsigned char* head, std::size_t n)
{
    if (at(head, n, {0x1f, 0x8b, 0x08}))
        return compression::gzip;
    if (at(head, n, {0x02, 0x21, 0x4c, 0x18}))
        return compression::lz4_legacy;
    if (at(head, n, {0xfd, '7', 'z', 'X', 'Z', 0x00}))
        return compression::xz;
    if (at(head, n, {'B', 'Z', 'h'}) && n >= 4 && head[3] >= '1' && head[3] <= '9')
        return compression::bzip2;
    if (at(head, n, {0x28, 0xb5, 0x2f, 0xfd}))
        return compression::zstd;
    if (lzma_header(head, n))
        return compression::lzma;
    return compression::none;
}

const char* compression_name(compression c)
{
    switch (c) {
    case compression::none: return "none";
    case compression::gzip: return "gzip";
    case compression::lz4_legacy: return "lz4 (legacy)";
    case compression::xz: return "xz";
    case compression::lzma: return "lzma";
    case compression::bzip2: return "bzip2";
    case compression::zstd: return "zstd";
    }
    return "unknown";
}

bool writable(compression c)
{
    switch (c) {
    case compression::none:
    case compression::gzip:
    case compression::lz4_legacy:
    case compression::xz:
    case compression::lzma:
    case compression::bzip2:
    case compression::zstd: return true;
    }
    return false;
}

std::string stream_words(compression c)
{
    return c == compression::none ? "the uncompressed data"
                                  : std::string("the ") + compression_name(c) + " stream";
}

range_source::range_source(compression c, int file, std::int64_t from, std::int64_t bytes)
    : what(c), fd(file), start(from), len(bytes), buf(new unsigned char[piece_bytes])
{
}

bool range_source::fill(std::size_t want, std::string& why)
{
    if (head > 0) {
        std::memmove(buf.get(), buf.get() + head, tail - head);
        tail -= head;
        head = 0;
    }
    while (tail < want && fetched < len) {
        const std::size_t room = piece_bytes - tail;
        const std::size_t n =
            len - fetched < static_cast<std::int64_t>(room) ? static_cast<std::size_t>(len - fetched) : room;
        const ssize_t got = pread(fd, buf.get() + tail, n, start + fetched);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            why = stream_words(what) + " could not be read (" +
                  (got < 0 ? std::strerror(errno)
                           : "the file ends " + std::to_string(fetched) + " bytes into it") +
                  ")";
            return false;
        }
        tail += static_cast<std::size_t>(got);
        fetched += got;
    }
    return true;
}

bool sink::put(const unsigned char* p, std::size_t n, std::string& why)
{
    bool ok = false;
    try {
        ok = out(p, n);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        why = stream_words(what) + " could not be written";
        return false;
    }
    written += static_cast<std::int64_t>(n);
    return true;
}

struct decompressor::state {
    compression what;
    int fd;
    std::int64_t start, len;
    std::unique_ptr<range_source> in;
    std::unique_ptr<decoding> codec;
    std::string why;
    bool failed = false;
    // Not even the message could be had.
    bool speechless = false;
};

decompressor::decompressor(compression c, int fd, std::int64_t start, std::int64_t len)
{
    try {
        s = std::make_unique<state>();
        s->what = c;
        s->fd = fd;
        s->start = start;
        s->len = len;
    } catch (...) {
        s.reset();
    }
}

decompressor::~decompressor() = default;

std::int64_t decompressor::read(unsigned char* to, std::size_t n)
{
    if (!s || s->failed)
        return -1;
    if (s->codec && s->codec->ended)
        return 0;
    if (n == 0)
        return 0;
    try {
        if (!s->in) {
            // The range's end is checked before it is worked out.
            if (s->start < 0 || s->len < 0 || s->start > std::numeric_limits<std::int64_t>::max() - s->len) {
                s->why = stream_words(s->what) + "'s range, " + std::to_string(s->len) + " bytes from " +
                         std::to_string(s->start) + ", lies outside any file";
                s->failed = true;
                return -1;
            }
            s->in = std::make_unique<range_source>(s->what, s->fd, s->start, s->len);
        }
        if (!s->codec) {
            s->codec = decoding_for(s->what, *s->in, s->why);
            if (!s->codec) {
                s->failed = true;
                return -1;
            }
        }
        const std::int64_t got = s->codec->read(to, n, s->why);
        if (got == 0 && !s->codec->ended) {
            s->why = stream_words(s->what) + " gives nothing before its end";
            s->failed = true;
            return -1;
        }
        s->failed = got < 0;
        return got;
    } catch (...) {
        s->failed = true;
        s->speechless = !say(s->why, s->what);
        return -1;
    }
}

std::int64_t decompressor::consumed() const { return s && s->in ? s->in->taken() : 0; }

const std::string& decompressor::why() const { return !s || s->speechless ? memory_gone() : s->why; }

struct compressor::state {
    compression what;
    sink out;
    std::unique_ptr<encoding> codec;
    std::string why;
    bool failed = false, finished = false, speechless = false;
};

compressor::compressor(compression c, std::function<bool(const unsigned char*, std::size_t)> out)
{
    try {
        s = std::make_unique<state>();
        s->what = c;
        s->out.what = c;
        s->out.out = std::move(out);
        s->codec = encoding_for(c, s->out, s->why);
        s->failed = !s->codec;
    } catch (...) {
        if (s) {
            s->failed = true;
            s->speechless = !say(s->why, c);
        }
    }
}

compressor::~compressor() = default;

bool compressor::write(const unsigned char* p, std::size_t n)
{
    if (!s || s->failed)
        return false;
    try {
        if (s->finished) {
            s->why = stream_words(s->what) + " has ended: nothing may be written after";
            s->failed = true;
            return false;
        }
        s->failed = !s->codec->write(p, n, s->why);
    } catch (...) {
        s->failed = true;
        s->speechless = !say(s->why, s->what);
    }
    return !s->failed;
}

bool compressor::finish()
{
    if (!s || s->failed)
        return false;
    if (s->finished)
        return true;
    try {
        s->failed = !s->codec->finish(s->why);
        s->finished = true;
    } catch (...) {
        s->failed = true;
        s->speechless = !say(s->why, s->what);
    }
    return !s->failed;
}

std::int64_t compressor::written() const { return s ? s->out.written : 0; }

const std::string& compressor::why() const { return !s || s->speechless ? memory_gone() : s->why; }
