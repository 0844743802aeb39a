// compression_writers.cpp - the libraries' encoders behind compressor, in the forms the kernel reads and
// within the bound: zlib, liblzma, libbz2 and libzstd, and bytes as they are
#include "compression_parts.h"

#include <algorithm>
#include <string>
#include <utility>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// Preset 6 with a 512 KiB dictionary and the hash-chain match finder: lzma_raw_encoder_memusage
// gives 5,083,655 bytes for LZMA2, where the binary tree preset 6 has takes 7,180,811 and a 1 MiB
// dictionary 9,015,815. A pack reads the original's stream as it writes this one, and xz -6's
// 8 MiB dictionary takes 9 MiB of the 16 MiB bound: with the tree, the whole run took 17.2 MiB
// (bench/boot.sh). On 64 MiB of libraries the chain made 1% more than the tree (21.46 MB against
// 21.29), and xz -6 itself 20.0.
constexpr std::uint32_t xz_dictionary = 512 << 10;
// Level 19's search with the window, chain and hash tables cut down to 1 MiB, 2^18 and 2^17:
// level 19 as it stands (8 MiB window, 2^24 chain, 2^22 hash) takes 93,848,031 bytes
// (ZSTD_estimateCStreamSize), and a pack reads the original's zstd -19 stream, whose 8 MiB
// window takes 9.6 MiB, as it writes this one: with a 2 MiB window the whole run took 17.4 MiB
// of the 16 MiB bound, with this one 14.8 MiB, for 2% more bytes (23.0 MB against 22.6 on 64
// MiB of libraries; zstd -19 made 21.7).
constexpr int zstd_level = 19;
constexpr int zstd_window_log = 20;
constexpr int zstd_chain_log = 18;
constexpr int zstd_hash_log = 17;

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
    bool start(std::string& why) override
    {
        // memLevel 8: on a 19.7 MB cpio archive it made 8,247,938 bytes where 9 made 8,272,546,
        // and 128 KiB less memory. With no header given, zlib writes a modification time of 0.
        return stream.begin(what, "encoder", deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
                            Z_OK, Z_MEM_ERROR, why);
    }

  private:
    // Ended by deflateEnd once begun.
    ended_stream<z_stream, deflateEnd> stream;
    z_stream& z = stream.z;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        auto [s, rc] =
            stream_call(z, from, have, to, room, [&] { return deflate(&z, last ? Z_FINISH : Z_NO_FLUSH); });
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
        options.mf = LZMA_MF_HC4;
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
        auto [s, rc] = stream_call(z, from, have, to, room,
                                   [&] { return lzma_code(&z, last ? LZMA_FINISH : LZMA_RUN); });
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
    bool start(std::string& why) override
    {
        // Blocks of 900 kB, as bzip2 -9 makes them: 7.6 MB of the encoder's memory.
        return stream.begin(what, "encoder", BZ2_bzCompressInit(&z, 9, 0, 0), BZ_OK, BZ_MEM_ERROR, why);
    }

  private:
    // Ended by BZ2_bzCompressEnd once begun.
    ended_stream<bz_stream, BZ2_bzCompressEnd> stream;
    bz_stream& z = stream.z;

    step code(const unsigned char* from, std::size_t have, unsigned char* to, std::size_t room, bool last,
              std::string& why) override
    {
        auto [s, rc] = stream_call(z, from, have, to, room,
                                   [&] { return BZ2_bzCompress(&z, last ? BZ_FINISH : BZ_RUN); });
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

} // namespace

std::unique_ptr<encoding> encoding_for(compression c, sink& out, std::string& why)
{
    return coder_for<encoding, plain_encoding, gzip_encoding, lzma_encoding, bzip2_encoding, zstd_encoding>(
        c, out, lz4_legacy_encoding, why);
}
