// sparse.cpp - reading an Android sparse image's chunk table, and its expanded bytes on demand
#include "sparse.h"

#include "copy.h"
#include "io.h"
#include "le.h"
#include "progress.h"

#include <algorithm>
#include <array>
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
// libsparse keeps block sizes and a chunk's block count in signed 32-bit
// numbers: it refuses 2 GiB blocks and chunks of 2^31 blocks. Below those,
// no product or sum of sizes here comes near 2^63.
constexpr std::uint32_t max_block = 0x7fffffff;
constexpr std::uint32_t max_chunk_blocks = 0x7fffffff;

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
    return held >= static_cast<std::int64_t>(file_header_size) && pread_full(fd, magic, 4, start) == 4 &&
           le32(magic) == sparse_magic;
}

bool read_sparse_header(const sparse_part& p, sparse_header& h, std::string& why)
{
    using std::to_string;
    unsigned char b[file_header_size];
    if (p.held < static_cast<std::int64_t>(file_header_size) ||
        pread_full(p.fd, b, sizeof b, p.start) != static_cast<ssize_t>(sizeof b) || le32(b) != sparse_magic)
        return fail(why, "no sparse image header");
    // The minor version says nothing a reader needs.
    if (le16(b + 4) != 1)
        return fail(why, "version " + to_string(le16(b + 4)) + ", not 1");
    h = {le16(b + 8), le16(b + 10), le32(b + 12), le32(b + 16), le32(b + 20), le32(b + 24)};
    if (h.header_size < file_header_size || h.chunk_header_size < chunk_header_size)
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

sparse_walk::sparse_walk(const sparse_part& p, const sparse_header& h, std::size_t size)
    : part(p), head(h), window(std::max<std::size_t>(size, 64)), at(h.header_size)
{
}

void sparse_walk::restart(std::uint32_t k, std::int64_t pos, std::int64_t out)
{
    number = k;
    at = pos;
    blocks = static_cast<std::uint64_t>(out) / head.block;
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
    const unsigned char* b = bytes(at, chunk_header_size);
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
    const std::uint64_t body = type == chunk_raw ? n * head.block : type == chunk_dont_care ? 0 : 4;
    const std::uint64_t want = head.chunk_header_size + body;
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

bool read_sparse(const sparse_part& p, sparse_table& t, std::string& why, std::size_t marks)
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
    t.marks.push_back({h.header_size, 0});
    sparse_walk walk(p, h);
    sparse_chunk c{};
    while (walk.next(c, why)) {
        if (c.number > 0 && c.number % t.stride == 0)
            t.marks.push_back({c.at, c.out});
        if (c.what == sparse_chunk::kind::raw ||
            (c.what == sparse_chunk::kind::fill && !expands_to_zeros(h, c)))
            t.allocated += c.len;
        t.checksums = t.checksums || c.what == sparse_chunk::kind::crc;
    }
    return why.empty();
}

std::int64_t expand_chunk(const sparse_part& p, const sparse_header& h, const sparse_chunk& c,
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

// A walk of t from the last place it kept at or before `at`.
sparse_walk walk_from(const sparse_table& t, const sparse_part& p, std::int64_t at)
{
    const auto m =
        std::upper_bound(t.marks.begin(), t.marks.end(), at,
                         [](std::int64_t pos, const sparse_table::mark& k) { return pos < k.out; }) -
        1;
    // A read needs a few chunks: a small window reads little of the table.
    sparse_walk walk(p, t.h, 4 << 10);
    walk.restart(static_cast<std::uint32_t>(m - t.marks.begin()) * t.stride, m->at, m->out);
    return walk;
}

} // namespace

std::int64_t read_expanded(const sparse_table& t, const sparse_part& p, char* buf, std::int64_t len,
                           std::int64_t at)
{
    if (at < 0 || at >= t.size || len <= 0)
        return 0;
    len = std::min(len, t.size - at);
    sparse_walk walk = walk_from(t, p, at);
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
        const std::int64_t want = std::min(len - done, c.out + c.len - (at + done));
        const std::int64_t got = expand_chunk(p, t.h, c, at + done - c.out, buf + done, want);
        if (got < 0)
            return done > 0 ? done : -1;
        done += got;
        if (got < want)
            break;
    }
    return done;
}

std::int64_t seek_expanded(const sparse_table& t, const sparse_part& p, std::int64_t at, bool hole)
{
    if (at < 0 || at >= t.size)
        return -1;
    sparse_walk walk = walk_from(t, p, at);
    sparse_chunk c{};
    std::string why;
    while (walk.next(c, why))
        if (c.len > 0 && c.out + c.len > at && expands_to_zeros(t.h, c) == hole)
            return std::max(at, c.out);
    // No data after `at` is no place to seek to; the end is a hole.
    return hole && why.empty() ? t.size : -1;
}

namespace {

// Bytes move in pieces of at most this many, through buffers of the size.
constexpr std::int64_t piece = 1 << 20;

// The CRC-32 that libsparse writes (zlib's), over the expanded bytes.
std::uint32_t crc32_of(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t k = 0; k < n; k++)
        crc = table[(crc ^ p[k]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The CRC-32 of `crc`'s bytes followed by n zeros. A zero byte changes the
// register linearly, so n of them are one 32x32 matrix over GF(2): found by
// squaring, in a few dozen steps however large n is, where feeding the zeros
// through would take as long as reading them.
std::uint32_t crc32_zeros(std::uint32_t crc, std::int64_t n)
{
    using matrix = std::array<std::uint32_t, 32>;
    const auto times = [](const matrix& m, std::uint32_t v) {
        std::uint32_t r = 0;
        for (int k = 0; v; k++, v >>= 1)
            if (v & 1)
                r ^= m[static_cast<std::size_t>(k)];
        return r;
    };
    const auto square = [&](const matrix& m) {
        matrix r{};
        for (std::size_t k = 0; k < 32; k++)
            r[k] = times(m, m[k]);
        return r;
    };
    // One zero bit: a shift, and the polynomial where a one falls out.
    matrix op{};
    op[0] = 0xedb88320;
    for (std::size_t k = 1; k < 32; k++)
        op[k] = std::uint32_t{1} << (k - 1);
    // One zero byte is eight bits.
    op = square(square(square(op)));
    std::uint32_t r = ~crc;
    for (auto left = static_cast<std::uint64_t>(n); left > 0; left >>= 1) {
        if (left & 1)
            r = times(op, r);
        op = square(op);
    }
    return ~r;
}

// A partition written in the style of its original, chunk by chunk. Chunks
// of the original that the file holds unchanged are copied as they stand;
// the blocks of the others go out as runs of raw, fill or don't-care
// blocks, each run a chunk, written as it is found: a raw run's header is
// written first and made right once the run ends.
class encoder {
  public:
    encoder(const sparse_part& p, const sparse_table& t, int expanded, std::int64_t bytes, int to,
            progress* seen)
        : part(p), table(t), h(t.h), file(expanded), length(bytes), out(to), shown(seen),
          block(static_cast<std::int64_t>(h.block)), crc_wanted(t.checksums || h.checksum != 0)
    {
    }

    sparse_written run();

  private:
    enum class run_kind : std::uint8_t { none, raw, fill, hole };

    // What the encoder writes goes through `pending`, written out when full;
    // runs of the original's bytes kept as they stand are copied in one piece
    // each, by the kernel.
    bool put(const void* data, std::size_t n);
    bool flush();
    bool keep(std::int64_t at, std::int64_t n);
    bool copy_kept();
    // Writes over n bytes written before, at `at` from the partition's start.
    bool patch(std::int64_t at, const void* data, std::size_t n);
    std::int64_t position() const { return flushed + kept_n + static_cast<std::int64_t>(pending.size()); }

    // The file's bytes from `at`, n of them, zeros past its length.
    bool mine(std::int64_t at, unsigned char* to, std::int64_t n);
    bool theirs_of(const sparse_chunk& c, std::int64_t off, std::int64_t n);
    bool unchanged(const sparse_chunk& c);
    struct block_kind {
        run_kind kind;
        std::uint32_t word;
    };
    block_kind kind_of(const unsigned char* b, std::int64_t off, std::int64_t at,
                       const sparse_chunk* c) const;
    bool large_block_kept(std::int64_t at, const sparse_chunk* c, bool& kept, bool& zeros);
    bool put_large_block(std::int64_t at, bool raw);
    bool chunk_out(const sparse_chunk& c);
    bool put_chunk_header(std::uint16_t type, std::uint32_t blocks, std::uint32_t total);
    bool end_run();
    bool add_block(run_kind k, std::uint32_t word, const unsigned char* data);
    bool add_empty_blocks(run_kind k, std::int64_t n);
    std::int64_t zeros_from(std::int64_t at, std::int64_t to) const;
    bool encode_blocks(std::int64_t from, std::int64_t to, const sparse_chunk* c);
    bool encode_window(std::int64_t at, std::int64_t n, const sparse_chunk* c);
    bool encode_large_block(std::int64_t at, const sparse_chunk* c);
    void feed_crc(const unsigned char* p, std::int64_t n);
    void feed_zeros(std::int64_t n);
    bool fail(sparse_written::failure how);
    void done(std::int64_t n)
    {
        if (shown)
            shown->add(n);
    }

    const sparse_part& part;
    const sparse_table& table;
    const sparse_header& h;
    int file;
    std::int64_t length;
    int out;
    progress* shown;
    std::int64_t block;
    bool crc_wanted;
    std::uint32_t crc = 0;
    // Everything so far is the original's as it stands.
    bool same = true;

    sparse_written w;
    std::vector<unsigned char> pending;
    std::int64_t base = 0;
    std::int64_t flushed = 0;
    std::int64_t kept_at = 0;
    std::int64_t kept_n = 0;
    std::vector<unsigned char> ours = std::vector<unsigned char>(piece);
    std::vector<unsigned char> theirs = std::vector<unsigned char>(piece);

    run_kind run_is = run_kind::none;
    std::uint32_t run_word = 0;
    std::uint32_t run_blocks = 0;
    std::int64_t run_at = 0;
};

bool encoder::fail(sparse_written::failure how)
{
    w.failed = how;
    w.err = errno;
    return false;
}

bool encoder::flush()
{
    if (!copy_kept())
        return false;
    if (!pending.empty() && !write_full(out, pending.data(), pending.size()))
        return fail(sparse_written::failure::out);
    flushed += static_cast<std::int64_t>(pending.size());
    pending.clear();
    return true;
}

bool encoder::put(const void* data, std::size_t n)
{
    if (!copy_kept())
        return false;
    const auto* p = static_cast<const unsigned char*>(data);
    pending.insert(pending.end(), p, p + n);
    return pending.size() < static_cast<std::size_t>(piece) || flush();
}

// n bytes of the original's partition from `at`, as they stand: added to
// the run being kept where they follow it, else after it.
bool encoder::keep(std::int64_t at, std::int64_t n)
{
    if (kept_n > 0 && kept_at + kept_n == at) {
        kept_n += n;
        return true;
    }
    if (!flush())
        return false;
    kept_at = at;
    kept_n = n;
    return true;
}

bool encoder::copy_kept()
{
    if (kept_n == 0)
        return true;
    const std::int64_t n = kept_n;
    kept_n = 0;
    const copy_result r = copy_range(part.fd, part.start + kept_at, out, n);
    errno = r.err;
    if (r.failed == copy_result::failure::read || (r.failed == copy_result::failure::none && r.copied < n))
        return fail(sparse_written::failure::original);
    if (r.failed != copy_result::failure::none)
        return fail(sparse_written::failure::out);
    flushed += n;
    return true;
}

bool encoder::patch(std::int64_t at, const void* data, std::size_t n)
{
    // Only put() fills `pending`, after any kept run is copied: a place past
    // what is written is in it.
    if (at >= flushed) {
        std::memcpy(pending.data() + (at - flushed), data, n);
        return true;
    }
    return pwrite_full(out, data, n, base + at) || fail(sparse_written::failure::out);
}

bool encoder::mine(std::int64_t at, unsigned char* to, std::int64_t n)
{
    const std::int64_t held = std::clamp<std::int64_t>(length - at, 0, n);
    std::memset(to + held, 0, static_cast<std::size_t>(n - held));
    if (held == 0)
        return true;
    errno = 0;
    // A file that holds fewer bytes now than its length said has changed.
    return pread_full(file, to, static_cast<std::size_t>(held), at) == held ||
           fail(sparse_written::failure::file);
}

void encoder::feed_crc(const unsigned char* p, std::int64_t n)
{
    if (crc_wanted)
        crc = crc32_of(crc, p, static_cast<std::size_t>(n));
}

void encoder::feed_zeros(std::int64_t n)
{
    if (crc_wanted)
        crc = crc32_zeros(crc, n);
}

// n bytes of chunk c from `off` as it expands, into `theirs`.
bool encoder::theirs_of(const sparse_chunk& c, std::int64_t off, std::int64_t n)
{
    const std::int64_t got = expand_chunk(part, h, c, off, reinterpret_cast<char*>(theirs.data()), n);
    if (got == n)
        return true;
    // A partition that holds fewer bytes now than its table says has changed.
    if (got >= 0)
        errno = 0;
    return fail(sparse_written::failure::original);
}

// Whether the file holds chunk c's bytes as the chunk expands them; the
// checksum goes on over them where it does.
bool encoder::unchanged(const sparse_chunk& c)
{
    const std::uint32_t before = crc;
    const bool zeros = expands_to_zeros(h, c);
    // Past the file's end all is don't-care: only a don't-care chunk stays.
    if (c.out + c.len > length && c.what != sparse_chunk::kind::hole)
        return false;
    const std::int64_t end = std::min(c.out + c.len, length);
    if (zeros) {
        // No data in the file's range is zeros, without reading it; past
        // its end is don't-care.
        const off_t data = c.out < end ? lseek(file, c.out, SEEK_DATA) : -1;
        if (c.out >= end || (data < 0 && errno == ENXIO) || data >= end) {
            feed_zeros(c.len);
            return true;
        }
    }
    // Only the file's part of the chunk is compared: past the file's end a
    // don't-care chunk (the only kind that gets so far) is don't-care still,
    // however many blocks it has.
    for (std::int64_t off = 0; c.out + off < end; off += piece) {
        const std::int64_t n = std::min(piece, end - (c.out + off));
        if (!mine(c.out + off, ours.data(), n) || !theirs_of(c, off, n))
            return false;
        if (std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(n)) != 0) {
            crc = before;
            return false;
        }
        feed_crc(theirs.data(), n);
    }
    feed_zeros(c.out + c.len - std::max(end, c.out));
    return true;
}

bool encoder::put_chunk_header(std::uint16_t type, std::uint32_t blocks, std::uint32_t total)
{
    std::vector<unsigned char> b(h.chunk_header_size, 0);
    put_le16(b.data(), type);
    put_le32(b.data() + 4, blocks);
    put_le32(b.data() + 8, total);
    w.chunks++;
    return put(b.data(), b.size());
}

bool encoder::end_run()
{
    const std::uint32_t n = run_blocks;
    const run_kind k = run_is;
    run_is = run_kind::none;
    run_blocks = 0;
    unsigned char word[4];
    put_le32(word, run_word);
    switch (k) {
    case run_kind::none: return true;
    case run_kind::raw: {
        unsigned char b[12] = {};
        put_le16(b, 0xcac1);
        put_le32(b + 4, n);
        put_le32(b + 8, static_cast<std::uint32_t>(h.chunk_header_size + std::int64_t{n} * block));
        return patch(run_at, b, sizeof b);
    }
    case run_kind::fill: return put_chunk_header(0xcac2, n, h.chunk_header_size + 4U) && put(word, 4);
    case run_kind::hole: return put_chunk_header(0xcac3, n, h.chunk_header_size);
    }
    return true;
}

// One block more, of the kind given; a raw one's bytes go out at once. A
// run is ended where the kind changes, and before it would hold more blocks
// than a chunk may, or more bytes than a chunk's size can say.
bool encoder::add_block(run_kind k, std::uint32_t word, const unsigned char* data)
{
    const std::int64_t most = k == run_kind::raw ? (std::int64_t{0xffffffff} - h.chunk_header_size) / block
                                                 : std::int64_t{0x7fffffff};
    if ((k != run_is || (k == run_kind::fill && word != run_word) || run_blocks >= most) && !end_run())
        return false;
    if (run_is == run_kind::none) {
        run_is = k;
        run_word = word;
        if (k == run_kind::raw) {
            run_at = position();
            w.chunks++;
            if (!put(std::vector<unsigned char>(h.chunk_header_size, 0).data(), h.chunk_header_size))
                return false;
        }
    }
    run_blocks++;
    return k != run_kind::raw || data == nullptr || put(data, static_cast<std::size_t>(block));
}

// n blocks of zeros at once, as don't-care or a fill of zeros: a range of
// a file's holes, or past its end. The checksum goes on over them.
bool encoder::add_empty_blocks(run_kind k, std::int64_t n)
{
    feed_zeros(n * block);
    while (n > 0) {
        if ((run_is != k || run_word != 0 || run_blocks >= 0x7fffffff) && !end_run())
            return false;
        if (run_is == run_kind::none) {
            run_is = k;
            run_word = 0;
        }
        const std::int64_t take = std::min<std::int64_t>(n, 0x7fffffff - std::int64_t{run_blocks});
        run_blocks += static_cast<std::uint32_t>(take);
        n -= take;
    }
    return true;
}

// The word a block is made of as a fill, where it is one: as often as it
// fits whole, then zeros.
bool fill_word(const unsigned char* b, std::int64_t size, std::uint32_t& word)
{
    word = size >= 4 ? le32(b) : 0;
    const std::int64_t whole = size / 4 * 4;
    for (std::int64_t k = 0; k < size; k++)
        if (b[k] != (k < whole ? static_cast<unsigned char>(word >> (8 * (k % 4))) : 0))
            return false;
    return true;
}

bool all_zeros(const unsigned char* b, std::int64_t size)
{
    return std::all_of(b, b + size, [](unsigned char v) { return v == 0; });
}

// How one block goes out, where the file departs from chunk c of the
// original (or lies past its end, with none): as c has it where the file
// holds it unchanged; past the file's end, don't-care; otherwise a fill
// where the block is one, else raw. `b` is the file's block, `off` where the
// original's lies in `theirs`.
encoder::block_kind encoder::kind_of(const unsigned char* b, std::int64_t off, std::int64_t at,
                                     const sparse_chunk* c) const
{
    if (at >= length)
        return {run_kind::hole, 0};
    if (c && std::memcmp(b, theirs.data() + off, static_cast<std::size_t>(block)) == 0) {
        if (c->what == sparse_chunk::kind::hole)
            return {run_kind::hole, 0};
        if (c->what == sparse_chunk::kind::raw)
            return {run_kind::raw, 0};
        return {run_kind::fill, c->value};
    }
    std::uint32_t word = 0;
    if (!c && all_zeros(b, block))
        return {run_kind::hole, 0};
    if (fill_word(b, block, word))
        return {run_kind::fill, word};
    return {run_kind::raw, 0};
}

// The blocks from `from` to `to` of the expanded image, where the file
// departs from chunk c of the original, or past its end (c null), each as
// kind_of says.
bool encoder::encode_blocks(std::int64_t from, std::int64_t to, const sparse_chunk* c)
{
    // Past the file's end every block is don't care, whatever the original
    // had there: one run, in a few steps however many blocks the original
    // claims (an empty file against an 8 TiB fill).
    const std::int64_t past_end = std::min((length + block - 1) / block * block, to);
    if (past_end < to && from < to) {
        const std::int64_t first = std::max(from, past_end);
        if (from < first && !encode_blocks(from, first, c))
            return false;
        if (!add_empty_blocks(run_kind::hole, (to - first) / block))
            return false;
        done(to - first);
        return true;
    }
    if (block > piece) {
        for (std::int64_t at = from; at < to; at += block)
            if (!encode_large_block(at, c))
                return false;
        return true;
    }
    const std::int64_t window = piece / block * block;
    // Don't-care chunks and fills of zeros keep their kind over the file's
    // holes, which are skipped whole, and so is what lies past its end: a
    // large expanded file holds much of both.
    // A fill of any word: a block of zeros that departs from it is a fill
    // of zeros, so the file's holes go out as one such run, without reading.
    const run_kind empty = !c || c->what == sparse_chunk::kind::hole ? run_kind::hole : run_kind::fill;
    const bool zero_chunk = !c || c->what != sparse_chunk::kind::raw;
    for (std::int64_t at = from; at < to;) {
        const std::int64_t skip = zero_chunk ? zeros_from(at, to) : 0;
        if (skip > 0) {
            if (!add_empty_blocks(at >= length ? run_kind::hole : empty, skip / block))
                return false;
            done(skip);
            at += skip;
            continue;
        }
        const std::int64_t n = std::min(window, to - at);
        if (!encode_window(at, n, c))
            return false;
        at += n;
    }
    return true;
}

// n bytes of whole blocks from `at`, read at once, each block as kind_of
// says.
bool encoder::encode_window(std::int64_t at, std::int64_t n, const sparse_chunk* c)
{
    if (!mine(at, ours.data(), n) || (c && !theirs_of(*c, at - c->out, n)))
        return false;
    for (std::int64_t k = 0; k < n; k += block) {
        const unsigned char* b = ours.data() + k;
        const block_kind bk = kind_of(b, k, at + k, c);
        if (!add_block(bk.kind, bk.word, b))
            return false;
        feed_crc(b, block);
    }
    done(n);
    return true;
}

// How many bytes from `at` on (whole blocks, up to `to`) the file holds no
// data in: its holes, as SEEK_DATA finds them, and all past its end.
std::int64_t encoder::zeros_from(std::int64_t at, std::int64_t to) const
{
    if (at >= length)
        return to - at;
    const off_t data = lseek(file, at, SEEK_DATA);
    if (data < 0 && errno != ENXIO)
        return 0;
    // Up to the block the data starts in; where there is none, up to the
    // first block wholly past the end, which is don't-care whatever the
    // chunk's kind.
    const std::int64_t past_end = (length + block - 1) / block * block;
    const std::int64_t until = data < 0 || data >= length ? past_end : data / block * block;
    return std::clamp<std::int64_t>(until - at, 0, to - at);
}

// Whether a block larger than the buffers is as chunk c has it, and
// whether it is zeros, compared piece by piece.
bool encoder::large_block_kept(std::int64_t at, const sparse_chunk* c, bool& kept, bool& zeros)
{
    kept = c != nullptr && at < length;
    zeros = true;
    for (std::int64_t off = 0; off < block && (kept || zeros); off += piece) {
        const std::int64_t n = std::min(piece, block - off);
        if (!mine(at + off, ours.data(), n) || (kept && !theirs_of(*c, at + off - c->out, n)))
            return false;
        zeros = zeros && all_zeros(ours.data(), n);
        kept = kept && std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(n)) == 0;
    }
    return true;
}

// A large block's bytes, piece by piece: into the checksum, and out where
// the block is raw.
bool encoder::put_large_block(std::int64_t at, bool raw)
{
    for (std::int64_t off = 0; off < block; off += piece) {
        const std::int64_t n = std::min(piece, block - off);
        if (!mine(at + off, ours.data(), n) || (raw && !put(ours.data(), static_cast<std::size_t>(n))))
            return false;
        feed_crc(ours.data(), n);
    }
    return true;
}

// A block larger than the buffers: kept where it is the same as the
// original's, otherwise raw (no fill of such blocks is sought).
bool encoder::encode_large_block(std::int64_t at, const sparse_chunk* c)
{
    bool kept = false;
    bool zeros = false;
    if (!large_block_kept(at, c, kept, zeros))
        return false;
    const bool hole = at >= length || (kept && c->what == sparse_chunk::kind::hole) || (!c && zeros);
    const bool fill = !hole && kept && c->what == sparse_chunk::kind::fill;
    const run_kind k = hole ? run_kind::hole : fill ? run_kind::fill : run_kind::raw;
    done(block);
    return add_block(k, fill ? c->value : 0, nullptr) && put_large_block(at, k == run_kind::raw);
}

// One chunk of the original: as it stands where the file holds its bytes
// unchanged (and a checksum where all before it is), else block by block.
bool encoder::chunk_out(const sparse_chunk& c)
{
    if (c.what == sparse_chunk::kind::crc && !same) {
        unsigned char v[4];
        put_le32(v, crc);
        return end_run() && put_chunk_header(0xcac4, 0, h.chunk_header_size + 4U) && put(v, 4);
    }
    if (c.what == sparse_chunk::kind::crc || c.len == 0 || unchanged(c)) {
        w.chunks++;
        w.kept++;
        done(c.len);
        return end_run() && keep(c.at, c.stored);
    }
    if (w.failed != sparse_written::failure::none)
        return false;
    same = false;
    return end_run() && encode_blocks(c.out, c.out + c.len, &c) && end_run();
}

sparse_written encoder::run()
{
    base = lseek(out, 0, SEEK_CUR);
    if (base < 0) {
        fail(sparse_written::failure::out);
        return w;
    }
    // The original's header, its own extra bytes too; its counts and
    // checksum are made right at the end.
    std::vector<unsigned char> head(h.header_size);
    if (pread_full(part.fd, head.data(), head.size(), part.start) != static_cast<ssize_t>(head.size())) {
        fail(sparse_written::failure::original);
        return w;
    }
    std::uint64_t blocks = h.blocks;
    if (length > table.size) {
        blocks = (static_cast<std::uint64_t>(length) + h.block - 1) / h.block;
        if (blocks > 0xffffffff) {
            errno = EFBIG;
            fail(sparse_written::failure::too_large);
            return w;
        }
    }
    if (!put(head.data(), head.size()))
        return w;
    sparse_walk walk(part, h);
    sparse_chunk c{};
    std::string why;
    std::int64_t end_of_table = h.header_size;
    while (walk.next(c, why)) {
        end_of_table = c.at + c.stored;
        if (!chunk_out(c))
            return w;
    }
    if (!why.empty()) {
        errno = EIO;
        fail(sparse_written::failure::original);
        return w;
    }
    // A file longer than the original expands to: blocks of its own after.
    const auto expanded = static_cast<std::int64_t>(blocks * h.block);
    if (expanded > table.size) {
        same = false;
        if (!encode_blocks(table.size, expanded, nullptr) || !end_run())
            return w;
    }
    // Bytes after the last chunk (padding, a signature) stay as they were.
    if ((part.held > end_of_table && !keep(end_of_table, part.held - end_of_table)) || !flush())
        return w;
    if (!same) {
        std::vector<unsigned char> fixed(12);
        put_le32(fixed.data(), static_cast<std::uint32_t>(blocks));
        put_le32(fixed.data() + 4, w.chunks);
        put_le32(fixed.data() + 8, h.checksum != 0 ? crc : 0);
        if (!patch(16, fixed.data(), fixed.size()))
            return w;
    }
    w.size = position();
    return w;
}

} // namespace

sparse_written write_sparse_like(const sparse_part& p, const sparse_table& t, int file, std::int64_t length,
                                 int out, progress* shown)
{
    encoder e(p, t, file, length, out, shown);
    return e.run();
}
