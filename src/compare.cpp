// compare.cpp - two runs of bytes compared piece by piece, holes passed over where both sides have them
#include "compare.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// The most of each side read at once: two of these are all the memory a
// comparison takes.
constexpr std::int64_t piece = 1 << 20;

// A partition's bytes as a view, for the comparison alone: read with pread,
// the image file's own holes found with SEEK_DATA and SEEK_HOLE.
class part_view : public view {
  public:
    explicit part_view(const part_bytes& p) : view(p) {}

    std::int64_t size() const override { return part.held; }
    std::int64_t allocated() const override { return part.held; }
    std::int64_t read(char* buf, std::int64_t len, std::int64_t at) const override
    {
        const std::int64_t n = std::clamp<std::int64_t>(part.held - at, 0, len);
        return pread_full(part.fd, buf, static_cast<std::size_t>(n), part.start + at);
    }
    std::int64_t seek(std::int64_t at, bool hole) const override
    {
        if (at >= part.held) {
            errno = ENXIO;
            return -1;
        }
        const off_t found = lseek(part.fd, part.start + at, hole ? SEEK_HOLE : SEEK_DATA);
        // A file system or device that can't say where its holes are is
        // all data; ENXIO from SEEK_DATA is no data to the file's end.
        if (found < 0 && errno != ENXIO)
            return hole ? part.held : at;
        if (found < 0 || found - part.start >= part.held) {
            if (hole)
                return part.held;
            errno = ENXIO;
            return -1;
        }
        return found - part.start;
    }
    std::int64_t in_image(std::int64_t at, std::int64_t& where) const override
    {
        where = part.start + at;
        return part.held - at;
    }
};

// Where a side stands: whether its run from the last place looked at is
// data or a hole, and where that run ends (within the length compared).
struct run {
    bool data = false;
    std::int64_t end = 0;
};

// The run of v that holds `at`, cut at n. False with errno set where the
// view can't say.
bool run_at(const view& v, std::int64_t at, std::int64_t n, run& r)
{
    errno = 0;
    const std::int64_t data = v.seek(at, false);
    if (data < 0 && errno != ENXIO)
        return false;
    if (data < 0 || data > at) {
        r = {false, data < 0 ? n : std::min(data, n)};
        return true;
    }
    const std::int64_t hole = v.seek(at, true);
    if (hole < 0)
        return false;
    // A view that finds its next hole where it stands still moves on a byte,
    // so that the walk always ends.
    r = {true, std::min(std::max(hole, at + 1), n)};
    return true;
}

// len bytes of v from `at` into buf: read where the run is data, zeros
// where it is a hole. False with errno set where fewer can be had.
bool take(const view& v, const run& r, char* buf, std::int64_t len, std::int64_t at)
{
    if (!r.data) {
        std::memset(buf, 0, static_cast<std::size_t>(len));
        return true;
    }
    errno = 0;
    const std::int64_t got = v.read(buf, len, at);
    if (got == len)
        return true;
    // Fewer than the view said it has: what it was made from changed.
    if (got >= 0)
        errno = EIO;
    return false;
}

struct tally {
    difference d;
    // Whether the byte before the next one counted differs, so that a range
    // goes on across pieces.
    bool in_range = false;

    void add(const unsigned char* a, const unsigned char* b, std::int64_t len, std::int64_t base)
    {
        if (std::memcmp(a, b, static_cast<std::size_t>(len)) == 0) {
            in_range = false;
            return;
        }
        std::int64_t k = 0;
        while (k < len) {
            // Eight bytes at a time where they agree: one differing block in
            // a piece costs a few thousand steps, not a million.
            if (k + 8 <= len && std::memcmp(a + k, b + k, 8) == 0) {
                in_range = false;
                k += 8;
                continue;
            }
            for (const std::int64_t stop = std::min(k + 8, len); k < stop; k++) {
                if (a[k] == b[k]) {
                    in_range = false;
                    continue;
                }
                d.bytes++;
                if (!in_range)
                    d.ranges++;
                in_range = true;
                if (d.first < 0)
                    d.first = base + k;
                d.last = base + k;
            }
        }
    }
};

difference failed(tally& t, difference::failure side)
{
    t.d.failed = side;
    t.d.err = errno ? errno : EIO;
    return t.d;
}

} // namespace

difference compare_views(const view& a, const view& b)
{
    tally t;
    const std::int64_t n = std::min(a.size(), b.size());
    if (n <= 0)
        return t.d;
    const auto size = static_cast<std::size_t>(std::min(n, piece));
    std::vector<char> buf_a(size);
    std::vector<char> buf_b(size);
    run ra;
    run rb;
    for (std::int64_t at = 0; at < n;) {
        if (at >= ra.end && !run_at(a, at, n, ra))
            return failed(t, difference::failure::a);
        if (at >= rb.end && !run_at(b, at, n, rb))
            return failed(t, difference::failure::b);
        std::int64_t until = std::min(ra.end, rb.end);
        if (!ra.data && !rb.data) {
            t.in_range = false;
            at = until;
            continue;
        }
        until = std::min(until, at + static_cast<std::int64_t>(size));
        const std::int64_t len = until - at;
        if (!take(a, ra, buf_a.data(), len, at))
            return failed(t, difference::failure::a);
        if (!take(b, rb, buf_b.data(), len, at))
            return failed(t, difference::failure::b);
        t.add(reinterpret_cast<const unsigned char*>(buf_a.data()),
              reinterpret_cast<const unsigned char*>(buf_b.data()), len, at);
        at = until;
    }
    return t.d;
}

difference compare_parts(const part_bytes& a, const part_bytes& b)
{
    return compare_views(part_view(a), part_view(b));
}
