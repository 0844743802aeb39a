// sparse.cpp - reading an Android sparse image's chunk table, and its expanded bytes on demand
#include "sparse.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::uint32_t sparse_magic = 0xed26ff3a;
constexpr std::size_t file_header_size = 28;
constexpr std::size_t chunk_header_size = 12;
constexpr std::uint16_t chunk_raw = 0xcac1;
constexpr std::uint16_t chunk_fill = 0xcac2;
constexpr std::uint16_t chunk_dont_care = 0xcac3;
constexpr std::uint16_t chunk_crc32 = 0xcac4;
// No expanded image is larger: every size below stays far from overflow.
constexpr std::int64_t max_expanded = std::int64_t{1} << 50;

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads the partition's bytes at `at` through a window of its own, so that
// a table of many chunks takes few reads; never past `held`.
struct reader {
    int fd;
    std::int64_t start;
    std::int64_t held;
    std::vector<unsigned char> window = std::vector<unsigned char>(64 << 10);
    std::int64_t from = 0;
    std::int64_t got = 0;

    // n bytes at `at`, or null where the partition ends first or can't be read.
    const unsigned char* at(std::int64_t pos, std::size_t n)
    {
        if (pos < 0 || pos + static_cast<std::int64_t>(n) > held)
            return nullptr;
        if (pos < from || pos + static_cast<std::int64_t>(n) > from + got) {
            from = pos;
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(held - pos, std::int64_t(window.size())));
            const ssize_t r = pread_full(fd, window.data(), want, start + pos);
            got = r < 0 ? 0 : r;
            if (pos + static_cast<std::int64_t>(n) > from + got)
                return nullptr;
        }
        return window.data() + (pos - from);
    }
};

bool fail(std::string& why, const std::string& what)
{
    why = what;
    return false;
}

// The sparse image's header: its sizes, and how many blocks and chunks follow.
struct table {
    std::uint16_t header_size;
    std::uint16_t chunk_size;
    std::uint32_t block;
    std::uint32_t blocks;
    std::uint32_t count;
};

bool read_header(reader& r, table& t, std::string& why)
{
    using std::to_string;
    const unsigned char* h = r.at(0, file_header_size);
    if (!h || le32(h) != sparse_magic)
        return fail(why, "no sparse image header");
    if (le16(h + 4) != 1)
        return fail(why, "version " + to_string(le16(h + 4)) + ", not 1");
    t = {le16(h + 8), le16(h + 10), le32(h + 12), le32(h + 16), le32(h + 20)};
    if (t.header_size < file_header_size || t.chunk_size < chunk_header_size)
        return fail(why, "headers of " + to_string(t.header_size) + " and " + to_string(t.chunk_size) +
                             " bytes, shorter than the format's");
    if (t.block == 0 || t.block % 4 != 0)
        return fail(why, "a block size of " + to_string(t.block) + " bytes");
    if (t.count > max_sparse_chunks)
        return fail(why, to_string(t.count) + " chunks, more than " + to_string(max_sparse_chunks));
    if (std::int64_t{t.blocks} * t.block > max_expanded)
        return fail(why, "an expanded size of " + to_string(std::int64_t{t.blocks} * t.block) + " bytes");
    return true;
}

// Chunk k at `pos`, added to the image's chunks; `pos` moves past it.
bool read_chunk(reader& r, const table& t, std::uint32_t k, std::int64_t& pos, sparse_image& img,
                std::string& why)
{
    using std::to_string;
    const std::string which = "chunk " + to_string(k + 1) + " of " + to_string(t.count);
    const unsigned char* c = r.at(pos, chunk_header_size);
    if (!c)
        return fail(why, which + " lies past the partition's end");
    const std::uint16_t type = le16(c);
    const std::int64_t len = std::int64_t{le32(c + 4)} * t.block;
    const std::int64_t total = le32(c + 8);
    const std::int64_t out = img.chunks.empty() ? 0 : img.chunks.back().out + img.chunks.back().len;
    if (type < chunk_raw || type > chunk_crc32) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", type);
        return fail(why, which + " is of unknown type 0x" + hex);
    }
    const std::int64_t want = t.chunk_size + (type == chunk_raw ? len : type == chunk_dont_care ? 0 : 4);
    if (total != want)
        return fail(why, which + " says it holds " + to_string(total) + " bytes, not " + to_string(want));
    if (type == chunk_crc32 && len != 0)
        return fail(why, which + " is a checksum that claims blocks");
    const unsigned char* fill = r.at(pos + t.chunk_size, type == chunk_fill ? 4 : 0);
    if (pos + total > r.held || !fill)
        return fail(why, which + " lies past the partition's end");
    if (out + len > img.size)
        return fail(why, "the chunks hold more blocks than the header's " + to_string(t.blocks));
    const auto kind = type == chunk_raw    ? sparse_chunk::kind::raw
                      : type == chunk_fill ? sparse_chunk::kind::fill
                                           : sparse_chunk::kind::hole;
    if (len > 0)
        img.chunks.push_back({out, len, pos + t.chunk_size, type == chunk_fill ? le32(fill) : 0, kind});
    pos += total;
    return true;
}

} // namespace

bool has_sparse_magic(int fd, std::int64_t start, std::int64_t held)
{
    unsigned char magic[4];
    return held >= static_cast<std::int64_t>(file_header_size) && pread_full(fd, magic, 4, start) == 4 &&
           le32(magic) == sparse_magic;
}

bool read_sparse(int fd, std::int64_t start, std::int64_t held, sparse_image& img, std::string& why)
{
    reader r{fd, start, held};
    table t;
    if (!read_header(r, t, why))
        return false;
    img = {std::int64_t{t.blocks} * t.block, {}};
    img.chunks.reserve(t.count);
    std::int64_t pos = t.header_size;
    for (std::uint32_t k = 0; k < t.count; k++)
        if (!read_chunk(r, t, k, pos, img, why))
            return false;
    const std::int64_t out = img.chunks.empty() ? 0 : img.chunks.back().out + img.chunks.back().len;
    if (out != img.size)
        return fail(why, "the chunks hold " + std::to_string(out / t.block) + " blocks, not the header's " +
                             std::to_string(t.blocks));
    return true;
}

std::int64_t read_expanded(const sparse_image& img, int fd, std::int64_t start, char* buf, std::int64_t len,
                           std::int64_t at)
{
    if (at >= img.size || len <= 0)
        return 0;
    len = std::min(len, img.size - at);
    // The chunk that holds `at`: the last that starts at or before it.
    auto c = std::upper_bound(img.chunks.begin(), img.chunks.end(), at,
                              [](std::int64_t pos, const sparse_chunk& ch) { return pos < ch.out; });
    std::int64_t done = 0;
    for (--c; done < len && c != img.chunks.end(); ++c) {
        const std::int64_t off = at + done - c->out;
        const auto n = static_cast<std::size_t>(std::min(len - done, c->len - off));
        char* to = buf + done;
        if (c->what == sparse_chunk::kind::raw) {
            const ssize_t r = pread_full(fd, to, n, start + c->in + off);
            if (r < 0)
                return done > 0 ? done : -1;
            done += r;
            if (static_cast<std::size_t>(r) < n)
                break;
            continue;
        }
        if (c->what == sparse_chunk::kind::hole) {
            std::memset(to, 0, n);
        } else {
            unsigned char pattern[4];
            for (int k = 0; k < 4; k++)
                pattern[k] = static_cast<unsigned char>(c->fill >> (8 * k));
            for (std::size_t k = 0; k < n; k++)
                to[k] = static_cast<char>(pattern[(off + static_cast<std::int64_t>(k)) % 4]);
        }
        done += static_cast<std::int64_t>(n);
    }
    return done;
}

std::int64_t seek_expanded(const sparse_image& img, std::int64_t at, bool hole)
{
    if (at < 0 || at >= img.size)
        return -1;
    auto c = std::upper_bound(img.chunks.begin(), img.chunks.end(), at,
                              [](std::int64_t pos, const sparse_chunk& ch) { return pos < ch.out; });
    for (--c; c != img.chunks.end(); ++c) {
        // A fill of zeros reads as a hole does, and img2simg writes most
        // of an empty file system's blocks so.
        const bool is_hole =
            c->what == sparse_chunk::kind::hole || (c->what == sparse_chunk::kind::fill && c->fill == 0);
        if (is_hole == hole)
            return std::max(at, c->out);
    }
    // No data after `at` is no place to seek to; the end is a hole.
    return hole ? img.size : -1;
}
