// sparse_write.cpp - a partition written as an Android sparse image in the style of its original
#include "sparse.h"

#include "copy.h"
#include "io.h"
#include "le.h"
#include "progress.h"
#include "sparse_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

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

// Where the encoder's output goes: bytes it makes gather in a buffer,
// written out when full; runs of the original's bytes kept as they stand
// are copied in one piece each, by the kernel; a place already written can
// be written over (a raw run's header, once the run has ended). Positions
// are from the partition's start, which is out's position at first.
class sink {
  public:
    sink(const part_bytes& p, int to) : part(p), out(to) {}

    /// False where out can't be positioned.
    bool start()
    {
        base = lseek(out, 0, SEEK_CUR);
        return base >= 0 || fail(sparse_written::failure::out);
    }
    bool put(const void* data, std::size_t n)
    {
        if (!copy_kept())
            return false;
        const auto* p = static_cast<const unsigned char*>(data);
        pending.insert(pending.end(), p, p + n);
        return pending.size() < static_cast<std::size_t>(piece) || flush();
    }
    /// n bytes of the original's partition from `at`, as they stand: added
    /// to the run being kept where they follow it, else after it.
    bool keep(std::int64_t at, std::int64_t n)
    {
        if (kept.n > 0 && kept.at + kept.n == at) {
            kept.n += n;
            return true;
        }
        if (!flush())
            return false;
        kept.at = at;
        kept.n = n;
        return true;
    }
    bool flush()
    {
        if (!copy_kept())
            return false;
        if (!pending.empty() && !write_full(out, pending.data(), pending.size()))
            return fail(sparse_written::failure::out);
        flushed += static_cast<std::int64_t>(pending.size());
        pending.clear();
        return true;
    }
    /// Writes over n bytes written before, at `at`.
    bool patch(std::int64_t at, const void* data, std::size_t n)
    {
        // Only put() fills `pending`, after any kept run is copied: a place
        // past what is written is in it.
        if (at >= flushed) {
            std::memcpy(pending.data() + (at - flushed), data, n);
            return true;
        }
        return pwrite_full(out, data, n, base + at) || fail(sparse_written::failure::out);
    }
    std::int64_t position() const { return flushed + kept.n + static_cast<std::int64_t>(pending.size()); }

    /// Which side failed, and its error number.
    sparse_written::failure failed = sparse_written::failure::none;
    int err = 0;

  private:
    bool fail(sparse_written::failure how)
    {
        failed = how;
        err = errno;
        return false;
    }
    bool copy_kept()
    {
        if (kept.n == 0)
            return true;
        const std::int64_t n = kept.n;
        kept.n = 0;
        const copy_result r = copy_range(part.fd, part.start + kept.at, out, n);
        errno = r.err;
        if (r.failed == copy_result::failure::read ||
            (r.failed == copy_result::failure::none && r.copied < n))
            return fail(sparse_written::failure::original);
        if (r.failed != copy_result::failure::none)
            return fail(sparse_written::failure::out);
        flushed += n;
        return true;
    }

    const part_bytes& part;
    int out;
    std::vector<unsigned char> pending;
    std::int64_t base = 0;
    std::int64_t flushed = 0;
    // The original's bytes to be copied next, not yet copied.
    struct {
        std::int64_t at = 0;
        std::int64_t n = 0;
    } kept;
};

// A partition written in the style of its original, chunk by chunk. Chunks
// of the original that the file holds unchanged are copied as they stand;
// the blocks of the others go out as runs of raw, fill or don't-care
// blocks, each run a chunk, written as it is found: a raw run's header is
// written first and made right once the run ends.
class encoder {
  public:
    encoder(const part_bytes& p, const sparse_table& t, int expanded, std::int64_t bytes, int out,
            progress* seen)
        : part(p), table(t), h(t.h), file(expanded), length(bytes), shown(seen),
          block(static_cast<std::int64_t>(h.block)), crc_wanted(t.checksums || h.checksum != 0),
          output(p, out)
    {
    }

    sparse_written run();

  private:
    enum class run_kind : std::uint8_t { none, raw, fill, hole };

    // Through the sink, whose failure becomes the run's.
    bool sent(bool ok)
    {
        if (!ok && w.failed == sparse_written::failure::none) {
            w.failed = output.failed;
            w.err = output.err;
        }
        return ok;
    }
    bool put(const void* data, std::size_t n) { return sent(output.put(data, n)); }
    bool flush() { return sent(output.flush()); }
    bool keep(std::int64_t at, std::int64_t n) { return sent(output.keep(at, n)); }
    bool patch(std::int64_t at, const void* data, std::size_t n) { return sent(output.patch(at, data, n)); }
    std::int64_t position() const { return output.position(); }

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
    bool encode_held(std::int64_t from, std::int64_t to, const sparse_chunk* c);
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

    const part_bytes& part;
    const sparse_table& table;
    const sparse_header& h;
    int file;
    std::int64_t length;
    progress* shown;
    std::int64_t block;
    bool crc_wanted;
    std::uint32_t crc = 0;
    // Everything so far is the original's as it stands.
    bool same = true;

    sparse_written w;
    sink output;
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
        put_le16(b, chunk_raw);
        put_le32(b + 4, n);
        put_le32(b + 8, static_cast<std::uint32_t>(h.chunk_header_size + std::int64_t{n} * block));
        return patch(run_at, b, sizeof b);
    }
    case run_kind::fill: return put_chunk_header(chunk_fill, n, h.chunk_header_size + 4U) && put(word, 4);
    case run_kind::hole: return put_chunk_header(chunk_dont_care, n, h.chunk_header_size);
    }
    return true;
}

// One block more, of the kind given; a raw one's bytes go out at once. A
// run is ended where the kind changes, and before it would hold more blocks
// than a chunk may, or more bytes than a chunk's size can say.
bool encoder::add_block(run_kind k, std::uint32_t word, const unsigned char* data)
{
    const std::int64_t most =
        k == run_kind::raw ? (max_chunk_bytes - h.chunk_header_size) / block : std::int64_t{max_chunk_blocks};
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
        if ((run_is != k || run_word != 0 || run_blocks >= max_chunk_blocks) && !end_run())
            return false;
        if (run_is == run_kind::none) {
            run_is = k;
            run_word = 0;
        }
        const std::int64_t take = std::min<std::int64_t>(n, std::int64_t{max_chunk_blocks} - run_blocks);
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
    return encode_held(from, to, c);
}

// Blocks from `from` to `to` that the file holds (some of) in windows of
// whole blocks, its holes skipped.
bool encoder::encode_held(std::int64_t from, std::int64_t to, const sparse_chunk* c)
{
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
        return end_run() && put_chunk_header(chunk_crc32, 0, h.chunk_header_size + 4U) && put(v, 4);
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
    if (!sent(output.start()))
        return w;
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

sparse_written write_sparse_like(const part_bytes& p, const sparse_table& t, int file, std::int64_t length,
                                 int out, progress* shown)
{
    encoder e(p, t, file, length, out, shown);
    return e.run();
}
