// lz4_legacy.cpp - the lz4 legacy frame the kernel reads: a streaming block decoder over a 64 KiB ring, and
// the block writer
#include "compression_parts.h"

#include "le.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <lz4.h>
#include <lz4hc.h>

namespace {

constexpr std::uint32_t legacy_magic = 0x184c2102;
// The kernel's reader gives each block an 8 MiB buffer: no block may hold more.
constexpr std::int64_t block_max = 8 << 20;
// The most an 8 MiB block takes compressed; a chunk size above it is no block's.
constexpr std::int64_t packed_max = LZ4_COMPRESSBOUND(block_max);
// A match reaches back at most 65535 bytes, so the last 64 KiB given are all it can copy from.
constexpr std::size_t ring_bytes = 65536;
static_assert(piece_bytes <= ring_bytes, "a piece of literals is kept in the ring at once");
// Blocks of 4 MiB: 8 MiB is the most a block may hold for the kernel's reader, and half of that
// keeps the writer's buffers (a block, its compressed form, 256 KiB of HC state) near 8 MiB in
// all. On a 19.7 MB cpio archive of programs, manual pages and configuration files, level 12 in
// 4 MiB blocks took 9,406,287 bytes against 9,401,763 in 8 MiB ones: 0.05 % more.
constexpr std::size_t write_block = 4 << 20;

std::string damaged(const std::string& detail) { return "the lz4 (legacy) data is damaged (" + detail + ")"; }

std::string cut_short(const std::string& detail)
{
    return "the lz4 (legacy) stream ends before its end (" + detail + ")";
}

// The blocks one by one, each decoded as it is read: literals are copied from the source and
// matches from the ring of what was given last, so that no block is ever held whole.
class lz4_reader final : public decoding {
  public:
    explicit lz4_reader(range_source& source) : in(source), ring(new unsigned char[ring_bytes]) {}

    std::int64_t read(unsigned char* to, std::size_t n, std::string& why) override
    {
        std::size_t made = 0;
        while (made < n) {
            switch (stage) {
            case at::magic:
                if (!magic(why))
                    return -1;
                break;
            case at::chunk: {
                const int next = chunk(why);
                if (next < 0)
                    return -1;
                if (next == 0) {
                    ended = true;
                    return static_cast<std::int64_t>(made);
                }
                break;
            }
            case at::sequence:
                if (!sequence(why))
                    return -1;
                break;
            case at::literals:
                if (!literals(to, n, made, why))
                    return -1;
                break;
            case at::match: copy_match(to, n, made); break;
            }
        }
        return static_cast<std::int64_t>(made);
    }

  private:
    enum class at { magic, chunk, sequence, literals, match };
    range_source& in;
    std::unique_ptr<unsigned char[]> ring;
    std::size_t ring_at = 0;
    at stage = at::magic;
    // The block's compressed bytes not yet taken, and the bytes it has given.
    std::int64_t chunk_left = 0;
    std::int64_t block_made = 0;
    // Literals or match bytes still to give, and the match's distance back.
    std::int64_t run = 0;
    std::size_t offset = 0;
    unsigned match_nibble = 0;

    bool magic(std::string& why)
    {
        if (in.size() < 4 && !in.fill(4, why))
            return false;
        if (in.size() < 4) {
            why = cut_short("no room for its magic");
            return false;
        }
        if (le32(in.data()) != legacy_magic) {
            why = damaged("no legacy frame magic");
            return false;
        }
        in.take(4);
        stage = at::chunk;
        return true;
    }

    // 1 where a block begins, 0 where the stream has ended (before whatever follows), -1 on a
    // failure.
    int chunk(std::string& why)
    {
        if (in.left() == 0)
            return 0;
        if (in.size() < 4 && !in.fill(4, why))
            return -1;
        if (in.size() < 4) {
            if (std::all_of(in.data(), in.data() + in.size(), [](unsigned char b) { return b == 0; }))
                return 0;
            why = cut_short("a chunk size cut short");
            return -1;
        }
        const std::uint32_t size = le32(in.data());
        // Zeros are padding; the magic again begins another archive, which its own reader takes.
        if (size == 0 || size == legacy_magic)
            return 0;
        if (size > packed_max) {
            why = damaged("a block of " + std::to_string(size) + " bytes, more than any 8 MiB compresses to");
            return -1;
        }
        in.take(4);
        if (std::int64_t{size} > in.left()) {
            why = cut_short("a block of " + std::to_string(size) + " bytes with " +
                            std::to_string(in.left()) + " left");
            return -1;
        }
        chunk_left = size;
        block_made = 0;
        stage = at::sequence;
        return 1;
    }

    // One byte of the block, which the chunk size has promised lies within the range.
    bool byte(unsigned& b, std::string& why)
    {
        if (in.size() == 0 && !in.fill(piece_bytes, why))
            return false;
        if (in.size() == 0) {
            why = cut_short("the range read short");
            return false;
        }
        b = *in.data();
        in.take(1);
        chunk_left--;
        return true;
    }

    // A length whose nibble was 15 goes on in bytes, each adding up to 255 while it is 255.
    bool extend(std::int64_t& len, std::string& why)
    {
        unsigned b = 255;
        while (b == 255) {
            if (chunk_left == 0) {
                why = damaged("a length past the block's end");
                return false;
            }
            if (!byte(b, why))
                return false;
            len += b;
            if (len > block_max) {
                why = damaged("a block of more than 8 MiB");
                return false;
            }
        }
        return true;
    }

    bool sequence(std::string& why)
    {
        // A block ends after its last literals, never after a match.
        if (chunk_left == 0) {
            why = damaged("a block that ends in a match");
            return false;
        }
        unsigned token = 0;
        if (!byte(token, why))
            return false;
        std::int64_t len = token >> 4;
        if (len == 15 && !extend(len, why))
            return false;
        if (len > chunk_left) {
            why = damaged("a literal run past the block's end");
            return false;
        }
        if (len > block_max - block_made) {
            why = damaged("a block of more than 8 MiB");
            return false;
        }
        match_nibble = token & 15;
        run = len;
        stage = at::literals;
        return true;
    }

    void keep(const unsigned char* p, std::size_t n)
    {
        const std::size_t first = std::min(n, ring_bytes - ring_at);
        std::memcpy(ring.get() + ring_at, p, first);
        std::memcpy(ring.get(), p + first, n - first);
        ring_at = (ring_at + n) % ring_bytes;
    }

    bool literals(unsigned char* to, std::size_t n, std::size_t& made, std::string& why)
    {
        while (run > 0 && made < n) {
            if (in.size() == 0 && !in.fill(piece_bytes, why))
                return false;
            if (in.size() == 0) {
                why = cut_short("the range read short");
                return false;
            }
            const std::size_t k = std::min({static_cast<std::size_t>(run), n - made, in.size()});
            std::memcpy(to + made, in.data(), k);
            keep(in.data(), k);
            in.take(k);
            made += k;
            run -= static_cast<std::int64_t>(k);
            chunk_left -= static_cast<std::int64_t>(k);
            block_made += static_cast<std::int64_t>(k);
        }
        if (run > 0)
            return true;
        if (chunk_left == 0) {
            stage = at::chunk;
            return true;
        }
        return match_start(why);
    }

    bool match_start(std::string& why)
    {
        if (chunk_left < 2) {
            why = damaged("an offset past the block's end");
            return false;
        }
        unsigned lo = 0;
        unsigned hi = 0;
        if (!byte(lo, why) || !byte(hi, why))
            return false;
        offset = lo | hi << 8;
        if (offset == 0) {
            why = damaged("a match at an offset of 0");
            return false;
        }
        // Blocks are independent: a match reaches no further back than the block's start.
        if (static_cast<std::int64_t>(offset) > block_made) {
            why = damaged("a match " + std::to_string(offset) + " bytes back where the block has given " +
                          std::to_string(block_made));
            return false;
        }
        std::int64_t len = std::int64_t{match_nibble} + 4;
        if (match_nibble == 15 && !extend(len, why))
            return false;
        if (len > block_max - block_made) {
            why = damaged("a block of more than 8 MiB");
            return false;
        }
        run = len;
        stage = at::match;
        return true;
    }

    void copy_match(unsigned char* to, std::size_t n, std::size_t& made)
    {
        while (run > 0 && made < n) {
            const std::size_t from = (ring_at + ring_bytes - offset) % ring_bytes;
            const std::size_t k =
                std::min({static_cast<std::size_t>(run), n - made, ring_bytes - from, ring_bytes - ring_at});
            unsigned char* r = ring.get();
            // A match nearer than its length repeats what it has just given: byte by byte, forward.
            if (from < ring_at && offset < k) {
                for (std::size_t i = 0; i < k; i++)
                    r[ring_at + i] = r[from + i];
            } else {
                std::memmove(r + ring_at, r + from, k);
            }
            std::memcpy(to + made, r + ring_at, k);
            ring_at = (ring_at + k) % ring_bytes;
            made += k;
            run -= static_cast<std::int64_t>(k);
            block_made += static_cast<std::int64_t>(k);
        }
        if (run == 0)
            stage = at::sequence;
    }
};

class lz4_writer final : public encoding {
  public:
    explicit lz4_writer(sink& to)
        : out(to), block(new char[write_block]), packed(new char[LZ4_COMPRESSBOUND(write_block)]),
          state(new char[static_cast<std::size_t>(LZ4_sizeofStateHC())])
    {
    }

    bool write(const unsigned char* p, std::size_t n, std::string& why) override
    {
        if (!begin(why))
            return false;
        while (n > 0) {
            const std::size_t k = std::min(n, write_block - held);
            std::memcpy(block.get() + held, p, k);
            held += k;
            p += k;
            n -= k;
            if (held == write_block && !flush(why))
                return false;
        }
        return true;
    }

    bool finish(std::string& why) override { return begin(why) && (held == 0 || flush(why)); }

  private:
    sink& out;
    std::unique_ptr<char[]> block, packed, state;
    std::size_t held = 0;
    bool begun = false;

    bool begin(std::string& why)
    {
        if (begun)
            return true;
        unsigned char magic[4];
        put_le32(magic, legacy_magic);
        begun = out.put(magic, sizeof magic, why);
        return begun;
    }

    bool flush(std::string& why)
    {
        const int size =
            LZ4_compress_HC_extStateHC(state.get(), block.get(), packed.get(), static_cast<int>(held),
                                       LZ4_COMPRESSBOUND(write_block), LZ4HC_CLEVEL_MAX);
        if (size <= 0) {
            why = "the lz4 (legacy) encoder failed on a block of " + std::to_string(held) + " bytes";
            return false;
        }
        unsigned char head[4];
        put_le32(head, static_cast<std::uint32_t>(size));
        held = 0;
        return out.put(head, sizeof head, why) &&
               out.put(reinterpret_cast<const unsigned char*>(packed.get()), static_cast<std::size_t>(size),
                       why);
    }
};

} // namespace

std::unique_ptr<decoding> lz4_legacy_decoding(range_source& in) { return std::make_unique<lz4_reader>(in); }

std::unique_ptr<encoding> lz4_legacy_encoding(sink& out) { return std::make_unique<lz4_writer>(out); }
