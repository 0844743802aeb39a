// compression.cpp - the compressions a ramdisk is stored in: what leading bytes say, the range read in
// pieces, the sink, and decompressor and compressor over each compression's decoding and encoding
#include "compression.h"

#include "compression_parts.h"
#include "le.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include <unistd.h>

namespace {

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

std::string no_memory(compression c) { return "there is not enough memory for " + stream_words(c); }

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

bool started(compression c, const char* role, bool ok, bool out_of_memory, long rc, std::string& why)
{
    if (!ok)
        why = out_of_memory ? no_memory(c)
                            : std::string("the ") + compression_name(c) + " " + role + " could not start (" +
                                  std::to_string(rc) + ")";
    return ok;
}
