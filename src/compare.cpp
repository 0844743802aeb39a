// compare.cpp - two images compared partition by partition and layer by layer, their bytes piece by
// piece, holes passed over where both sides have them
#include "compare.h"

#include "io.h"
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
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
                d.differing++;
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

// The places a sparse table keeps to start reading from, as tarnifex-cat
// keeps them: memory bounded whatever the table.
constexpr std::size_t table_marks = 1024;
// A text layer (a command line) is kept up to this much to be shown; its
// bytes are compared whole all the same.
constexpr std::int64_t text_kept = 64 << 10;

compared named(const std::string& name, outcome state = outcome::same)
{
    compared it;
    it.name = name;
    it.state = state;
    return it;
}

// Where the images stand: each one's path, header, length and problems,
// and what went wrong reading them.
struct sides {
    const std::string& path_a;
    const opened_image& a;
    const std::string& path_b;
    const opened_image& b;
    images_compared& c;
};

// An item's outcome once its bytes were compared; where a side could not be
// read, trouble, naming that image and what was read.
void settle(compared& it, const std::string& what, sides& s)
{
    if (it.d.failed == difference::failure::none) {
        it.counted = true;
        it.state = it.size_a != it.size_b ? outcome::resized
                   : it.d.differing > 0   ? outcome::changed
                                          : outcome::same;
        return;
    }
    const bool on_a = it.d.failed == difference::failure::a;
    const std::string why = std::strerror(it.d.err);
    (on_a ? it.why_a : it.why_b) = why;
    it.state = outcome::unreadable;
    s.c.trouble.push_back((on_a ? s.path_a : s.path_b) + ": " + what + ": " + why);
}

// What a text layer says, up to text_kept bytes of it.
std::string text_of(const view& v)
{
    std::string t(static_cast<std::size_t>(std::clamp<std::int64_t>(v.size(), 0, text_kept)), '\0');
    const std::int64_t got = v.read(t.data(), static_cast<std::int64_t>(t.size()), 0);
    t.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return t;
}

using fields = std::vector<std::pair<std::string, std::string>>;

// The header fields of two partitions that differ, A's order first.
std::vector<field_change> field_changes(const fields& a, const fields& b)
{
    std::vector<field_change> out;
    const auto find = [](const fields& in, const std::string& name) {
        return std::find_if(in.begin(), in.end(), [&](const auto& f) { return f.first == name; });
    };
    for (const auto& [name, value] : a) {
        const auto other = find(b, name);
        if (other == b.end())
            out.push_back({name, value, "", true, false});
        else if (other->second != value)
            out.push_back({name, value, other->second, true, true});
    }
    for (const auto& [name, value] : b)
        if (find(a, name) == a.end())
            out.push_back({name, "", value, false, true});
    return out;
}

// Partition i of both images, as the layers read it.
struct pair_of_parts {
    std::uint32_t i;
    part_bytes pa, pb;
    std::string name_a, name_b;
};

// Why layer l of one side could not be had, as the listing names it: kept
// with that image's problems, and as the item's why.
void unreadable(const layer& l, const pair_of_parts& pp, bool on_a, const std::string& why, compared& it,
                sides& s)
{
    const std::string said = unreadable_layer(l, pp.i, on_a ? pp.name_a : pp.name_b, why);
    (on_a ? it.why_a : it.why_b) = said;
    (on_a ? s.c.problems_a : s.c.problems_b).push_back(said);
    it.state = outcome::unreadable;
}

// A layer (or a file of one, `inside`) that both partitions have, compared.
compared compare_layer(const layer& l, const std::string& inside, const std::string& name,
                       const pair_of_parts& pp, sides& s)
{
    compared it = named(name);
    it.text = l.text;
    std::string why_a;
    std::string why_b;
    const std::unique_ptr<view> va = l.open(pp.pa, inside, table_marks, why_a);
    const std::unique_ptr<view> vb = l.open(pp.pb, inside, table_marks, why_b);
    if (!va)
        unreadable(l, pp, true, why_a, it, s);
    if (!vb)
        unreadable(l, pp, false, why_b, it, s);
    if (!va || !vb)
        return it;
    it.size_a = va->size();
    it.size_b = vb->size();
    it.d = compare_views(*va, *vb);
    settle(it, name, s);
    if (l.text) {
        it.text_a = text_of(*va);
        it.text_b = text_of(*vb);
    }
    return it;
}

// A layer (or a file) that one partition alone has: added or removed, with
// its size where its view can be had.
compared one_sided(const layer& l, const std::string& inside, const std::string& name,
                   const pair_of_parts& pp, bool in_a, sides& s)
{
    compared it = named(name, in_a ? outcome::removed : outcome::added);
    std::string why;
    const std::unique_ptr<view> v = l.open(in_a ? pp.pa : pp.pb, inside, table_marks, why);
    if (v)
        (in_a ? it.size_a : it.size_b) = v->size();
    else
        (in_a ? s.c.problems_a : s.c.problems_b)
            .push_back(unreadable_layer(l, pp.i, in_a ? pp.name_a : pp.name_b, why));
    return it;
}

// The files of a layer of files, path by path: those that differ, are added
// or removed, named after the layer ("boot.img.ramdisk/init.rc").
void compare_files(const layer& l, const pair_of_parts& pp, sides& s, part_compared& r)
{
    const std::string base = layer_name(l, pp.name_a);
    std::string why_a;
    std::string why_b;
    const std::vector<std::string> paths_a = l.paths(pp.pa, why_a);
    const std::vector<std::string> paths_b = l.paths(pp.pb, why_b);
    if (!why_a.empty() || !why_b.empty()) {
        compared it = named(base);
        if (!why_a.empty())
            unreadable(l, pp, true, why_a, it, s);
        if (!why_b.empty())
            unreadable(l, pp, false, why_b, it, s);
        r.layers.push_back(it);
        return;
    }
    const std::set<std::string> in_a(paths_a.begin(), paths_a.end());
    const std::set<std::string> in_b(paths_b.begin(), paths_b.end());
    for (const std::string& path : paths_a) {
        if (!in_b.count(path)) {
            r.layers.push_back(one_sided(l, path, base + path, pp, true, s));
            continue;
        }
        compared it = compare_layer(l, path, base + path, pp, s);
        if (it.state != outcome::same)
            r.layers.push_back(std::move(it));
    }
    for (const std::string& path : paths_b)
        if (!in_a.count(path))
            r.layers.push_back(one_sided(l, path, base + path, pp, false, s));
}

// Every layer of a pair of partitions that differ, in the table's order;
// a layer one of them lacks is added or removed.
void compare_layers(const pair_of_parts& pp, sides& s, part_compared& r)
{
    for (const layer& l : layers()) {
        const bool in_a = l.has(pp.pa);
        const bool in_b = l.has(pp.pb);
        if (!in_a && !in_b)
            continue;
        const std::string name = layer_name(l, pp.name_a);
        if (!in_a || !in_b)
            r.layers.push_back(one_sided(l, "", name, pp, in_a, s));
        else if (l.has_paths)
            compare_files(l, pp, s, r);
        else
            r.layers.push_back(compare_layer(l, "", name, pp, s));
    }
}

// Partition i, in one image or both: its bytes, and where they differ its
// header's fields and its layers.
part_compared compare_partition(std::uint32_t i, sides& s)
{
    const std::uint32_t count_a = part_count(s.a.h);
    const std::uint32_t count_b = part_count(s.b.h);
    const bool in_a = i < count_a;
    const bool in_b = i < count_b;
    pair_of_parts pp{i, {s.a.fd, 0, 0}, {s.b.fd, 0, 0}, "", ""};
    if (in_a) {
        pp.pa = bytes_of(s.a.fd, s.a.h, i, s.a.length);
        pp.name_a = output_name(s.path_a.c_str(), count_a, i);
    }
    if (in_b) {
        pp.pb = bytes_of(s.b.fd, s.b.h, i, s.b.length);
        pp.name_b = output_name(s.path_b.c_str(), count_b, i);
    }
    part_compared r{i + 1, named(in_a ? pp.name_a : pp.name_b), {}, {}};
    if (!in_a || !in_b) {
        r.whole.state = in_a ? outcome::removed : outcome::added;
        (in_a ? r.whole.size_a : r.whole.size_b) = in_a ? pp.pa.held : pp.pb.held;
        return r;
    }
    r.whole.size_a = pp.pa.held;
    r.whole.size_b = pp.pb.held;
    r.whole.d = compare_parts(pp.pa, pp.pb);
    settle(r.whole, part_title(i, r.whole.name), s);
    // Layers are made from their partition's bytes alone: the same bytes
    // make the same layers.
    if (r.whole.state == outcome::same || r.whole.state == outcome::unreadable)
        return r;
    r.fields = field_changes(header_fields(pp.pa), header_fields(pp.pb));
    compare_layers(pp, s, r);
    return r;
}

// The bytes outside the partitions: between the header and the first, and
// after the last (a signature, padding).
compared compare_outside(const std::string& name, extent ea, extent eb, sides& s)
{
    const part_bytes pa{s.a.fd, ea.start, std::max<std::int64_t>(ea.size, 0)};
    const part_bytes pb{s.b.fd, eb.start, std::max<std::int64_t>(eb.size, 0)};
    compared it = named(name);
    it.size_a = pa.held;
    it.size_b = pb.held;
    it.d = compare_parts(pa, pb);
    settle(it, "the bytes " + name, s);
    return it;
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

const char* outcome_name(outcome o)
{
    switch (o) {
    case outcome::same: return "same";
    case outcome::changed: return "changed";
    case outcome::resized: return "resized";
    case outcome::added: return "added";
    case outcome::removed: return "removed";
    case outcome::unreadable: return "unreadable";
    }
    return "";
}

images_compared compare_images(const std::string& path_a, const opened_image& a, const std::string& path_b,
                               const opened_image& b)
{
    images_compared c;
    sides s{path_a, a, path_b, b, c};
    c.problems_a = image_problems(a.h, a.length, path_a.c_str());
    c.problems_b = image_problems(b.h, b.length, path_b.c_str());
    for (int k = 0; k < 2; k++)
        if (header_word(a.h, k) != header_word(b.h, k))
            c.header.push_back({k == 0 ? "word_8" : "word_12", header_word(a.h, k), header_word(b.h, k)});
    if (part_count(a.h) != part_count(b.h))
        c.header.push_back({"part_count", part_count(a.h), part_count(b.h)});
    c.outside.push_back(compare_outside("before the partitions", before_parts(a.h, a.length),
                                        before_parts(b.h, b.length), s));
    c.outside.push_back(
        compare_outside("after the partitions", after_parts(a.h, a.length), after_parts(b.h, b.length), s));
    for (std::uint32_t i = 0; i < std::max(part_count(a.h), part_count(b.h)); i++)
        c.parts.push_back(compare_partition(i, s));
    return c;
}

bool differs(const images_compared& c)
{
    const auto moved = [](const compared& it) {
        return it.state != outcome::same && it.state != outcome::unreadable;
    };
    return !c.header.empty() || std::any_of(c.outside.begin(), c.outside.end(), moved) ||
           std::any_of(c.parts.begin(), c.parts.end(),
                       [&](const part_compared& p) { return moved(p.whole); });
}
