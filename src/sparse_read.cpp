// sparse_read.cpp - an Android sparse image's chunk table read and checked, and its expanded bytes on demand
#include "sparse.h"

#include "io.h"
#include "le.h"
#include "sparse_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

bool fail(std::string& why, const std::string& what)
{
    why = what;
    return false;
}

std::string hex16(std::uint16_t v)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", v);
    return hex;
}

} // namespace

bool has_sparse_magic(int fd, std::int64_t start, std::int64_t held)
{
    unsigned char magic[4];
    return held >= static_cast<std::int64_t>(sparse_header_min) && pread_full(fd, magic, 4, start) == 4 &&
           le32(magic) == sparse_magic;
}

bool read_sparse_header(const part_bytes& p, sparse_header& h, std::string& why)
{
    using std::to_string;
    unsigned char b[sparse_header_min];
    if (p.held < static_cast<std::int64_t>(sparse_header_min) ||
        pread_full(p.fd, b, sizeof b, p.start) != static_cast<ssize_t>(sizeof b) || le32(b) != sparse_magic)
        return fail(why, "no sparse image header");
    // The minor version says nothing a reader needs.
    if (le16(b + 4) != sparse_major_version)
        return fail(why, "version " + to_string(le16(b + 4)) + ", not 1");
    h = {le16(b + 8), le16(b + 10), le32(b + 12), le32(b + 16), le32(b + 20), le32(b + 24)};
    if (h.header_size < sparse_header_min || h.chunk_header_size < chunk_header_min)
        return fail(why, "headers of " + to_string(h.header_size) + " and " + to_string(h.chunk_header_size) +
                             " bytes, shorter than the format's");
    if (h.block == 0 || h.block > max_block)
        return fail(why, "a block size of " + to_string(h.block) + " bytes");
    // A header, or a chunk's, larger than the partition would be read from
    // the bytes after it: a writer in its style would copy them as its own.
    if (h.header_size > p.held || h.chunk_header_size > p.held)
        return fail(why, "headers of " + to_string(h.header_size) + " and " + to_string(h.chunk_header_size) +
                             " bytes, more than the partition's " + to_string(p.held));
    // Every chunk takes at least its header: a count the partition has no
    // room for is a table cut short, found before anything is read.
    const std::int64_t room = std::max<std::int64_t>(p.held - h.header_size, 0) / h.chunk_header_size;
    if (h.chunks > room)
        return fail(why, to_string(h.chunks) + " chunks, more than the partition's " + to_string(p.held) +
                             " bytes hold");
    return true;
}

sparse_walk::sparse_walk(const part_bytes& p, const sparse_header& h, std::size_t size)
    : part(p), head(h), window(std::max<std::size_t>(size, 64)), at(h.header_size)
{
}

void sparse_walk::restart(std::uint32_t k, std::int64_t pos, std::int64_t out)
{
    number = k;
    at = pos;
    blocks = static_cast<std::uint64_t>(out) / head.block;
}

const unsigned char* sparse_walk::body(const sparse_chunk& c, std::int64_t off, std::size_t n)
{
    if (c.what != sparse_chunk::kind::raw || off < 0 || off + static_cast<std::int64_t>(n) > c.len ||
        n > window.size())
        return nullptr;
    return bytes(c.at + head.chunk_header_size + off, n);
}

const unsigned char* sparse_walk::bytes(std::int64_t pos, std::size_t n)
{
    if (pos < 0 || pos + static_cast<std::int64_t>(n) > part.held)
        return nullptr;
    if (pos < from || pos + static_cast<std::int64_t>(n) > from + got) {
        from = pos;
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(part.held - pos, static_cast<std::int64_t>(window.size())));
        const ssize_t r = pread_full(part.fd, window.data(), want, part.start + pos);
        got = r < 0 ? 0 : r;
        if (pos + static_cast<std::int64_t>(n) > from + got)
            return nullptr;
    }
    return window.data() + (pos - from);
}

bool sparse_walk::next(sparse_chunk& c, std::string& why)
{
    using std::to_string;
    why.clear();
    if (number >= head.chunks) {
        if (blocks != head.blocks)
            return fail(why, "the chunks hold " + to_string(blocks) + " blocks, not the header's " +
                                 to_string(head.blocks));
        return false;
    }
    const std::string which = "chunk " + to_string(number + 1) + " of " + to_string(head.chunks);
    const unsigned char* b = bytes(at, chunk_header_min);
    if (!b)
        return fail(why, which + " lies past the partition's end");
    const std::uint16_t type = le16(b);
    const std::uint32_t count = le32(b + 4);
    const std::uint32_t total = le32(b + 8);
    if (type < chunk_raw || type > chunk_crc32)
        return fail(why, which + " is of unknown type 0x" + hex16(type));
    // A checksum's block count means nothing: libsparse passes over it.
    const std::uint64_t n = type == chunk_crc32 ? 0 : count;
    if (n > max_chunk_blocks)
        return fail(why, which + " claims " + to_string(n) + " blocks, more than a chunk may have");
    if (n > head.blocks - blocks)
        return fail(why, "the chunks hold more blocks than the header's " + to_string(head.blocks));
    const std::uint64_t data = type == chunk_raw ? n * head.block : type == chunk_dont_care ? 0 : 4;
    const std::uint64_t want = head.chunk_header_size + data;
    if (total != want)
        return fail(why, which + " says it holds " + to_string(total) + " bytes, not " + to_string(want));
    // libsparse takes a last raw chunk whose data runs past the end of its
    // file and writes zeros for what is missing; here that is a table cut
    // short, as it is for any other chunk.
    if (at + static_cast<std::int64_t>(want) > part.held)
        return fail(why, which + " lies past the partition's end");
    std::uint32_t value = 0;
    if (type == chunk_fill || type == chunk_crc32) {
        const unsigned char* v = bytes(at + head.chunk_header_size, 4);
        if (!v)
            return fail(why, which + " lies past the partition's end");
        value = le32(v);
    }
    const auto what = type == chunk_raw     ? sparse_chunk::kind::raw
                      : type == chunk_fill  ? sparse_chunk::kind::fill
                      : type == chunk_crc32 ? sparse_chunk::kind::crc
                                            : sparse_chunk::kind::hole;
    const auto out = static_cast<std::int64_t>(blocks * head.block);
    c = {what, number, at, static_cast<std::int64_t>(want), out, static_cast<std::int64_t>(n * head.block),
         value};
    blocks += n;
    at += static_cast<std::int64_t>(want);
    number++;
    return true;
}

bool expands_to_zeros(const sparse_header& h, const sparse_chunk& c)
{
    // A fill writes its word into each block as often as it fits whole, and
    // zeros after: a block shorter than a word gets zeros only.
    return c.what == sparse_chunk::kind::hole ||
           (c.what == sparse_chunk::kind::fill && (c.value == 0 || h.block < 4));
}

bool read_sparse(const part_bytes& p, sparse_table& t, std::string& why, std::size_t marks)
{
    sparse_header h{};
    if (!read_sparse_header(p, h, why))
        return false;
    t = {};
    t.h = h;
    t.size = static_cast<std::int64_t>(std::uint64_t{h.blocks} * h.block);
    const std::size_t most = std::max<std::size_t>(marks, 1);
    t.stride =
        static_cast<std::uint32_t>(std::max<std::uint64_t>((std::uint64_t{h.chunks} + most - 1) / most, 1));
    t.marks.reserve(std::min<std::size_t>(most, h.chunks + std::size_t{1}));
    t.marks.push_back({0, h.header_size, false, false});
    sparse_walk walk(p, h);
    sparse_chunk c{};
    while (walk.next(c, why)) {
        if (c.number > 0 && c.number % t.stride == 0)
            t.marks.push_back({c.out, static_cast<std::uint32_t>(c.at), false, false});
        if (c.len > 0 && c.what != sparse_chunk::kind::crc) {
            const bool zeros = expands_to_zeros(h, c);
            t.marks.back().zeros = t.marks.back().zeros || zeros;
            t.marks.back().data = t.marks.back().data || !zeros;
        }
        if (c.what == sparse_chunk::kind::raw ||
            (c.what == sparse_chunk::kind::fill && !expands_to_zeros(h, c)))
            t.allocated += c.len;
        t.checksums = t.checksums || c.what == sparse_chunk::kind::crc;
    }
    return why.empty();
}

std::int64_t expand_chunk(const part_bytes& p, const sparse_header& h, const sparse_chunk& c,
                          std::int64_t off, char* to, std::int64_t n)
{
    n = std::clamp<std::int64_t>(std::min(n, c.len - off), 0, c.len);
    const auto size = static_cast<std::size_t>(n);
    if (c.what == sparse_chunk::kind::raw)
        return pread_full(p.fd, to, size, p.start + c.at + h.chunk_header_size + off);
    if (expands_to_zeros(h, c)) {
        std::memset(to, 0, size);
        return n;
    }
    unsigned char word[4];
    put_le32(word, c.value);
    // Chunks start on a block's boundary, and a fill writes its word into each
    // block as often as it fits whole, then zeros.
    const std::int64_t whole = std::int64_t{h.block} / 4 * 4;
    if (whole != h.block) {
        for (std::size_t k = 0; k < size; k++) {
            const std::int64_t in_block = (off + static_cast<std::int64_t>(k)) % h.block;
            to[k] = in_block < whole ? static_cast<char>(word[in_block % 4]) : '\0';
        }
        return n;
    }
    // Blocks of whole words: the word simply repeats, and the first four
    // bytes laid down are copied on in ever larger pieces.
    for (std::size_t k = 0; k < std::min<std::size_t>(size, 4); k++)
        to[k] = static_cast<char>(word[(off + static_cast<std::int64_t>(k)) % 4]);
    for (std::size_t done = 4; done < size;) {
        const std::size_t more = std::min(done, size - done);
        std::memcpy(to + done, to, more);
        done += more;
    }
    return n;
}

namespace {

// Raw chunks of at most this many bytes are read out of the walk's window.
constexpr std::int64_t small_chunk = 16 << 10;

// The mark at or before `at`.
std::size_t mark_of(const sparse_table& t, std::int64_t at)
{
    const auto m =
        std::upper_bound(t.marks.begin(), t.marks.end(), at,
                         [](std::int64_t pos, const sparse_table::mark& k) { return pos < k.out; }) -
        1;
    return static_cast<std::size_t>(m - t.marks.begin());
}

// A walk of t from mark k, or from `near` where that lies between it and `at`.
sparse_walk walk_from(const sparse_table& t, const part_bytes& p, std::size_t k, std::int64_t at,
                      const sparse_cursor* near = nullptr)
{
    // Its window holds the table's headers and its small chunks' bytes.
    sparse_walk walk(p, t.h, 64 << 10);
    const sparse_table::mark& m = t.marks[k];
    if (near && near->out >= m.out && near->out <= at)
        walk.restart(near->number, near->at, near->out);
    else
        walk.restart(static_cast<std::uint32_t>(k) * t.stride, m.at, m.out);
    return walk;
}

// `want` bytes of chunk c's expansion from `off` on: a small raw chunk's
// from the walk's window, which holds it already, others read anew.
std::int64_t piece_of(sparse_walk& walk, const part_bytes& p, const sparse_header& h, const sparse_chunk& c,
                      std::int64_t off, char* to, std::int64_t want)
{
    const unsigned char* b =
        want <= small_chunk ? walk.body(c, off, static_cast<std::size_t>(want)) : nullptr;
    if (!b)
        return expand_chunk(p, h, c, off, to, want);
    std::memcpy(to, b, static_cast<std::size_t>(want));
    return want;
}

} // namespace

std::int64_t read_expanded(const sparse_table& t, const part_bytes& p, char* buf, std::int64_t len,
                           std::int64_t at, sparse_cursor* near)
{
    if (at < 0 || at >= t.size || len <= 0)
        return 0;
    len = std::min(len, t.size - at);
    sparse_walk walk = walk_from(t, p, mark_of(t, at), at, near);
    sparse_chunk c{};
    std::string why;
    std::int64_t done = 0;
    while (done < len) {
        if (!walk.next(c, why)) {
            // The table checked when it was read has changed since.
            errno = EIO;
            return done > 0 ? done : -1;
        }
        if (c.len == 0 || c.out + c.len <= at + done)
            continue;
        if (near)
            *near = {c.number, c.at, c.out};
        const std::int64_t off = at + done - c.out;
        const std::int64_t want = std::min(len - done, c.len - off);
        const std::int64_t got = piece_of(walk, p, t.h, c, off, buf + done, want);
        if (got < 0)
            return done > 0 ? done : -1;
        done += got;
        if (got < want)
            break;
    }
    return done;
}

std::int64_t seek_expanded(const sparse_table& t, const part_bytes& p, std::int64_t at, bool hole)
{
    errno = ENXIO;
    if (at < 0 || at >= t.size)
        return -1;
    // From the mark of `at`, walking only the stretches between marks that
    // hold what is looked for: a table of a hundred million chunks with no
    // data after `at` costs a look at each mark, not a walk of each chunk.
    for (std::size_t k = mark_of(t, at); k < t.marks.size(); k++) {
        const sparse_table::mark& m = t.marks[k];
        if (!(hole ? m.zeros : m.data))
            continue;
        sparse_walk walk = walk_from(t, p, k, at);
        const std::uint32_t last = static_cast<std::uint32_t>(
            std::min<std::uint64_t>((std::uint64_t{k} + 1) * t.stride, t.h.chunks));
        sparse_chunk c{};
        std::string why;
        for (auto n = static_cast<std::uint32_t>(k * t.stride); n < last && walk.next(c, why); n++)
            if (c.len > 0 && c.what != sparse_chunk::kind::crc && c.out + c.len > at &&
                expands_to_zeros(t.h, c) == hole)
                return std::max(at, c.out);
        // The table checked when it was read has changed since.
        if (!why.empty()) {
            errno = EIO;
            return -1;
        }
    }
    // No data after `at` is no place to seek to; the end is a hole.
    errno = ENXIO;
    return hole ? t.size : -1;
}

bool chunk_at(const sparse_table& t, const part_bytes& p, std::int64_t at, sparse_chunk& c,
              sparse_cursor* near)
{
    if (at < 0 || at >= t.size)
        return false;
    sparse_walk walk = walk_from(t, p, mark_of(t, at), at, near);
    std::string why;
    while (walk.next(c, why))
        if (c.len > 0 && c.out + c.len > at) {
            if (near)
                *near = {c.number, c.at, c.out};
            return true;
        }
    return false;
}

namespace {

class expanded_view final : public view {
  public:
    expanded_view(const part_bytes& p, sparse_table table) : view(p), t(std::move(table)) {}

    std::int64_t size() const override { return t.size; }
    std::int64_t allocated() const override { return t.allocated; }

    std::int64_t read(char* buf, std::int64_t len, std::int64_t at) const override
    {
        sparse_cursor c = cursor();
        const std::int64_t n = read_expanded(t, part, buf, len, at, &c);
        keep(c);
        return n;
    }

    std::int64_t seek(std::int64_t at, bool hole) const override { return seek_expanded(t, part, at, hole); }

    std::int64_t in_image(std::int64_t at, std::int64_t& where) const override
    {
        sparse_cursor near = cursor();
        sparse_chunk c{};
        const bool found = chunk_at(t, part, at, c, &near);
        keep(near);
        if (!found || c.what != sparse_chunk::kind::raw)
            return 0;
        where = part.start + c.at + t.h.chunk_header_size + (at - c.out);
        return c.out + c.len - at;
    }

  private:
    // Where the last walk ended, for the next to go on from: reads through a
    // view follow one another more often than not. The mount's threads share
    // it, each walking a copy.
    sparse_cursor cursor() const
    {
        const std::lock_guard<std::mutex> hold(lock);
        return last;
    }
    void keep(const sparse_cursor& c) const
    {
        const std::lock_guard<std::mutex> hold(lock);
        last = c;
    }

    sparse_table t;
    mutable std::mutex lock;
    mutable sparse_cursor last;
};

} // namespace

std::unique_ptr<view> open_expanded(const part_bytes& p, std::string& why, std::size_t marks)
{
    sparse_table t;
    if (!read_sparse(p, t, why, marks))
        return nullptr;
    return std::make_unique<expanded_view>(p, std::move(t));
}
