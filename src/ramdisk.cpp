// ramdisk.cpp - a ramdisk's archives read in turn, a file found as the kernel would end up with it, and the
// ramdisk written again with files replaced or added
#include "ramdisk.h"

#include "io.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <sys/stat.h>

namespace {

constexpr std::size_t piece = 64 << 10;
constexpr std::int64_t block = 512;

std::string at_byte(std::int64_t at) { return "at byte " + std::to_string(at) + " of the ramdisk"; }

// The path as a command line gives it, checked: no leading "/", no empty
// component, no "..". Empty where it is fine, else why not.
std::string bad_path(const std::string& path)
{
    std::string p = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    if (p.empty() || p[0] == '/')
        return path + ": a path inside the ramdisk is relative to its top, without a leading /";
    for (std::size_t from = 0; from <= p.size();) {
        const std::size_t slash = std::min(p.find('/', from), p.size());
        const std::string part = p.substr(from, slash - from);
        if (part.empty())
            return path + ": a path inside the ramdisk has no empty component";
        if (part == "..")
            return path + ": a path inside the ramdisk has no \"..\"";
        from = slash + 1;
    }
    return "";
}

std::string folder_of(const std::string& plain)
{
    const std::size_t slash = plain.rfind('/');
    return slash == std::string::npos ? "" : plain.substr(0, slash);
}

} // namespace

std::string plain_name(const std::string& name)
{
    std::size_t from = 0;
    for (;;) {
        if (name.compare(from, 2, "./") == 0)
            from += 2;
        else if (from < name.size() && name[from] == '/')
            from++;
        else
            break;
    }
    std::string p = name.substr(from);
    return p == "." ? "" : p;
}

struct ramdisk_reader::state {
    part_bytes r;
    std::int64_t pos = 0;
    std::vector<ramdisk_stretch> done;
    bool open = false;
    ramdisk_stretch now{};
    std::int64_t plain_at = 0;
    bool end_after = false;
    std::unique_ptr<decompressor> dec;
    std::unique_ptr<cpio_reader> cpio;
    std::int64_t expanded = 0;
    std::uint32_t entries = 0;
    std::string source_why;
    std::string failed;
    std::string none;

    bool fail(std::string& why, const std::string& what)
    {
        failed = what;
        why = what;
        return false;
    }

    std::int64_t count(std::int64_t n)
    {
        if (n > 0 && expanded + n > ramdisk_max_expanded) {
            source_why = "the ramdisk expands to more than 1 GiB";
            return -1;
        }
        expanded += std::max<std::int64_t>(n, 0);
        return n;
    }

    // The next stretch after zeros from pos, opened; false at the end (why
    // empty) or where what follows is no form the toolkit reads.
    bool open_next(std::string& why)
    {
        unsigned char buf[piece];
        std::int64_t at = pos;
        for (;;) {
            if (at >= r.held)
                return false;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(piece, r.held - at));
            const ssize_t got = pread_full(r.fd, buf, want, r.start + at);
            if (got <= 0)
                return fail(why, "the ramdisk can't be read " + at_byte(at));
            const auto* first = std::find_if(buf, buf + got, [](unsigned char c) { return c != 0; });
            at += first - buf;
            if (first != buf + got)
                break;
        }
        unsigned char head[16] = {};
        const ssize_t n = pread_full(
            r.fd, head, static_cast<std::size_t>(std::min<std::int64_t>(16, r.held - at)), r.start + at);
        const bool plain = n >= 4 && std::memcmp(head, "0707", 4) == 0;
        const compression c = plain ? compression::none : compression_of(head, static_cast<std::size_t>(n));
        if (!plain && c == compression::none)
            return fail(why, at_byte(at) + " is neither a cpio archive nor a compression the toolkit reads");
        now = {pos, at, -1, c, plain, entries};
        plain_at = at;
        source_why.clear();
        if (!plain)
            dec = std::make_unique<decompressor>(c, r.fd, r.start + at, r.held - at);
        cpio = std::make_unique<cpio_reader>([this](unsigned char* to, std::size_t want) -> std::int64_t {
            if (dec) {
                const std::int64_t got = dec->read(to, want);
                if (got < 0)
                    source_why = dec->why();
                return got < 0 ? -1 : count(got);
            }
            const auto k = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(want), r.held - plain_at));
            const ssize_t got = pread_full(r.fd, to, k, r.start + plain_at);
            if (got < 0) {
                source_why = "the ramdisk can't be read";
                return -1;
            }
            plain_at += got;
            return count(got);
        });
        open = true;
        return true;
    }

    void close(std::int64_t end)
    {
        now.end = end;
        done.push_back(now);
        pos = end;
        cpio.reset();
        dec.reset();
        open = false;
        end_after = false;
    }
};

ramdisk_reader::ramdisk_reader(const part_bytes& ramdisk) : s(std::make_unique<state>()) { s->r = ramdisk; }

ramdisk_reader::~ramdisk_reader() = default;

bool ramdisk_reader::next(cpio_entry& e, std::string& why)
{
    why.clear();
    if (!s->failed.empty()) {
        why = s->failed;
        return false;
    }
    for (;;) {
        if (s->open && s->end_after)
            s->close(s->now.at + e.at + static_cast<std::int64_t>(e.stored.size()));
        if (!s->open && !s->open_next(why))
            return false;
        std::string w;
        if (s->cpio->next(e, w)) {
            if (++s->entries > cpio_max_entries)
                return s->fail(why, "the ramdisk holds more than " + std::to_string(cpio_max_entries) +
                                        " entries");
            // A plain archive ends with its trailer: what follows is the next
            // stretch, whatever form it has.
            s->end_after = s->now.plain && e.is_trailer();
            return true;
        }
        if (!w.empty()) {
            const std::string where = "its " +
                                      std::string(s->now.plain ? "archive" : compression_name(s->now.how)) +
                                      " " + at_byte(s->now.at);
            return s->fail(why, where + ": " + (s->source_why.empty() ? w : s->source_why));
        }
        if (s->now.plain)
            return s->fail(why, "its archive " + at_byte(s->now.at) + " ends without a trailer");
        s->close(s->now.at + s->dec->consumed());
    }
}

std::int64_t ramdisk_reader::read_data(unsigned char* to, std::size_t n)
{
    return s->cpio ? s->cpio->read_data(to, n) : 0;
}

const std::string& ramdisk_reader::data_padding() const
{
    return s->cpio ? s->cpio->data_padding() : s->none;
}
const std::string& ramdisk_reader::gap() const { return s->cpio ? s->cpio->gap() : s->none; }
std::size_t ramdisk_reader::segment() const { return s->done.size(); }
std::int64_t ramdisk_reader::segment_zeros() const { return s->now.zeros; }
std::int64_t ramdisk_reader::segment_start() const { return s->now.at; }
compression ramdisk_reader::how() const { return s->now.how; }
std::uint32_t ramdisk_reader::count() const { return s->entries; }
const std::vector<ramdisk_stretch>& ramdisk_reader::stretches() const { return s->done; }

compression ramdisk_compression(const part_bytes& ramdisk)
{
    unsigned char head[16] = {};
    const ssize_t n =
        pread_full(ramdisk.fd, head, static_cast<std::size_t>(std::clamp<std::int64_t>(ramdisk.held, 0, 16)),
                   ramdisk.start);
    return n > 0 ? compression_of(head, static_cast<std::size_t>(n)) : compression::none;
}

ramdisk_file find_file(const part_bytes& ramdisk, const std::string& path, std::string& why)
{
    ramdisk_file f;
    const std::string wanted = plain_name(path);
    ramdisk_reader rr(ramdisk);
    cpio_entry e;
    // A file of several links whose data a later link holds, in the same
    // archive stream.
    bool awaiting = false;
    std::size_t awaiting_in = 0;
    while (rr.next(e, why)) {
        const std::uint32_t number = rr.count() - 1;
        if (plain_name(e.name) == wanted && !e.is_trailer()) {
            f = {true, e, number, number, e.filesize};
            awaiting = e.is_file() && e.nlink > 1 && e.filesize == 0;
            awaiting_in = rr.segment();
        } else if (awaiting && rr.segment() == awaiting_in && e.is_file() && e.ino == f.e.ino &&
                   e.devmajor == f.e.devmajor && e.devminor == f.e.devminor && e.filesize > 0) {
            f.data_number = number;
            f.size = e.filesize;
            awaiting = false;
        }
    }
    return f;
}

namespace {

// A file of the ramdisk, read from its start on.
class ramdisk_file_view final : public view {
  public:
    ramdisk_file_view(const part_bytes& r, const ramdisk_file& f, const extent& in_partition)
        : view(r), file(f), from(in_partition)
    {
    }

    std::int64_t size() const override { return file.size; }
    std::int64_t allocated() const override { return file.size; }
    std::int64_t in_image(std::int64_t /*at*/, std::int64_t& /*where*/) const override { return 0; }
    extent made_from() const override { return from; }

    std::int64_t seek(std::int64_t at, bool hole) const override
    {
        errno = ENXIO;
        if (at < 0 || at >= size())
            return -1;
        return hole ? size() : at;
    }

    std::int64_t read(char* buf, std::int64_t len, std::int64_t at) const override
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (at >= size() || len <= 0)
            return 0;
        if (!reader || at < pos) {
            reader = std::make_unique<ramdisk_reader>(part);
            pos = 0;
            cpio_entry e;
            std::string why;
            bool there = false;
            while (!there && reader->next(e, why))
                there = reader->count() - 1 == file.data_number;
            if (!there) {
                reader.reset();
                errno = EIO;
                return -1;
            }
        }
        unsigned char skip[piece];
        while (pos < at) {
            const std::int64_t n =
                reader->read_data(skip, static_cast<std::size_t>(std::min<std::int64_t>(piece, at - pos)));
            if (n <= 0)
                return failed();
            pos += n;
        }
        std::int64_t done = 0;
        while (done < len && pos < size()) {
            const std::int64_t n = reader->read_data(reinterpret_cast<unsigned char*>(buf) + done,
                                                     static_cast<std::size_t>(len - done));
            if (n <= 0)
                return done > 0 ? done : failed();
            done += n;
            pos += n;
        }
        return done;
    }

  private:
    std::int64_t failed() const
    {
        reader.reset();
        errno = EIO;
        return -1;
    }

    ramdisk_file file;
    extent from;
    mutable std::mutex lock;
    mutable std::unique_ptr<ramdisk_reader> reader;
    mutable std::int64_t pos = 0;
};

} // namespace

std::unique_ptr<view> open_ramdisk_file(const part_bytes& ramdisk, const std::string& path,
                                        const extent& in_partition, std::string& why)
{
    const ramdisk_file f = find_file(ramdisk, path, why);
    if (!why.empty())
        return nullptr;
    if (!f.found) {
        why = "its ramdisk holds no " + plain_name(path);
        return nullptr;
    }
    if (!f.e.is_file()) {
        why = plain_name(path) + " in its ramdisk is " + f.e.kind_name() + ", not a file";
        return nullptr;
    }
    return std::make_unique<ramdisk_file_view>(ramdisk, f, in_partition);
}

std::vector<std::string> ramdisk_paths(const part_bytes& ramdisk, std::string& why)
{
    std::vector<std::string> all;
    std::set<std::string> seen;
    ramdisk_reader rr(ramdisk);
    cpio_entry e;
    while (rr.next(e, why))
        if (e.is_file() && seen.insert(plain_name(e.name)).second)
            all.push_back(plain_name(e.name));
    if (!why.empty())
        all.clear();
    return all;
}

namespace {

// What the first pass found of one change.
struct planned {
    const ramdisk_change* c = nullptr;
    bool found = false;
    std::uint32_t number = 0;
    std::size_t in = 0;
    bool same = false;
    std::string kind; // what stands at its path, where that is not a file
    // The link the path names while it holds no data, and whether a later
    // link of it may still hold the data.
    cpio_entry linked;
    bool awaiting = false;
};

// What the first pass found of the ramdisk as a whole.
struct survey {
    std::set<std::string> folders;
    std::uint32_t last_trailer = 0;
    std::size_t last_in = 0;
    std::uint32_t top_ino = 0;
    bool dotted = false;
    std::vector<ramdisk_stretch> stretches;
};

// Whether the entry's data, read now, is the file's bytes.
bool same_data(ramdisk_reader& rr, const cpio_entry& e, const ramdisk_change& c)
{
    if (e.filesize != c.length)
        return false;
    std::vector<unsigned char> ours(piece);
    std::vector<unsigned char> theirs(piece);
    for (std::int64_t at = 0; at < c.length;) {
        const std::int64_t n = rr.read_data(theirs.data(), piece);
        if (n <= 0 || pread_full(c.fd, ours.data(), static_cast<std::size_t>(n), at) != n ||
            std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

// The zeros to write where `old` zeros stood before an archive's end at
// `old_end` (offsets in a stream), the new one being at `now`: as they were,
// but where they padded to a block, to the next block again.
std::int64_t padding_for(std::int64_t old_end, std::int64_t old, std::int64_t now)
{
    if (old > 0 && old < block && old_end % block == 0)
        return (block - now % block) % block;
    return old;
}

struct writer {
    const std::function<bool(const unsigned char*, std::size_t)>& out;
    std::unique_ptr<compressor> squeeze;
    std::int64_t at = 0;
    std::string why;

    bool put(const void* p, std::size_t n)
    {
        if (n == 0)
            return true;
        at += static_cast<std::int64_t>(n);
        const auto* b = static_cast<const unsigned char*>(p);
        if (squeeze ? squeeze->write(b, n) : out(b, n))
            return true;
        why = squeeze ? squeeze->why() : "the ramdisk can't be written";
        return false;
    }
    bool zeros(std::int64_t n)
    {
        static const unsigned char none[block] = {};
        for (; n > 0; n -= std::min<std::int64_t>(n, block))
            if (!put(none, static_cast<std::size_t>(std::min<std::int64_t>(n, block))))
                return false;
        return true;
    }
};

// Copies bytes of the ramdisk as they stand.
bool copy_raw(const part_bytes& r, std::int64_t from, std::int64_t to,
              const std::function<bool(const unsigned char*, std::size_t)>& out)
{
    unsigned char buf[piece];
    for (std::int64_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece, to - at));
        if (pread_full(r.fd, buf, n, r.start + at) != static_cast<ssize_t>(n) || !out(buf, n))
            return false;
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

// A file's bytes, and the sum a 070702 entry keeps of them.
bool put_file(writer& w, const ramdisk_change& c)
{
    unsigned char buf[piece];
    for (std::int64_t at = 0; at < c.length;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece, c.length - at));
        if (pread_full(c.fd, buf, n, at) != static_cast<ssize_t>(n)) {
            w.why = "it changed size while being read";
            return false;
        }
        if (!w.put(buf, n))
            return false;
        at += static_cast<std::int64_t>(n);
    }
    return w.put(cpio_padding(static_cast<std::uint64_t>(c.length)).data(),
                 cpio_padding(static_cast<std::uint64_t>(c.length)).size());
}

std::uint32_t sum_of(const ramdisk_change& c)
{
    unsigned char buf[piece];
    std::uint32_t sum = 0;
    for (std::int64_t at = 0; at < c.length;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece, c.length - at));
        const ssize_t got = pread_full(c.fd, buf, n, at);
        if (got <= 0)
            break;
        sum = cpio_check(sum, buf, static_cast<std::size_t>(got));
        at += got;
    }
    return sum;
}

// Whether `e` is another link of the file `linked` is a link of.
bool other_link(const cpio_entry& e, const cpio_entry& linked)
{
    return e.is_file() && e.nlink > 1 && e.ino == linked.ino && e.devmajor == linked.devmajor &&
           e.devminor == linked.devminor;
}

// Notes one entry of the first pass against one change. A path that names
// a hard link without data: cpio gives a file's data to its last link
// alone, so the new data goes on the first later link that holds data (or,
// a file empty, on the last link), where find_file reads it and where the
// kernel writes it last; in the link named it would be written over by the
// old data of the link after it.
void note_entry(ramdisk_reader& rr, const cpio_entry& e, const std::string& name, std::uint32_t number,
                planned& p)
{
    if (plain_name(p.c->path) == name) {
        p.found = true;
        p.number = number;
        p.in = rr.segment();
        p.same = e.is_file() && same_data(rr, e, *p.c);
        p.kind = e.is_file() ? "" : e.kind_name();
        p.awaiting = e.is_file() && e.nlink > 1 && e.filesize == 0;
        p.linked = e;
    } else if (p.awaiting && rr.segment() == p.in && other_link(e, p.linked)) {
        p.number = number;
        p.same = same_data(rr, e, *p.c);
        p.awaiting = e.filesize == 0;
    }
}

// The first pass: where each path stands last, what folders there are,
// where the last archive's trailer is, and every stretch's bounds.
bool survey_ramdisk(const part_bytes& ramdisk, std::vector<planned>& plan, survey& s, std::string& why)
{
    ramdisk_reader rr(ramdisk);
    cpio_entry e;
    while (rr.next(e, why)) {
        const std::uint32_t number = rr.count() - 1;
        const std::string name = plain_name(e.name);
        s.top_ino = std::max(s.top_ino, e.ino);
        if (e.is_dir())
            s.folders.insert(name);
        if (e.is_trailer()) {
            s.last_trailer = number;
            s.last_in = rr.segment();
            // The kernel links names within one archive: the next may
            // number its inodes afresh.
            for (planned& p : plan)
                p.awaiting = false;
            continue;
        }
        s.dotted = e.name.compare(0, 2, "./") == 0;
        for (planned& p : plan)
            note_entry(rr, e, name, number, p);
    }
    if (!why.empty())
        return false;
    s.stretches = rr.stretches();
    return true;
}

// Why one change can't be made, or "".
std::string misfit(const planned& p, const survey& s)
{
    const std::string name = plain_name(p.c->path);
    if (!p.kind.empty())
        return name + " in the ramdisk is " + p.kind + ": only a file's data is replaced";
    const std::string folder = folder_of(name);
    if (!p.found && !folder.empty() && s.folders.count(folder) == 0)
        return "the ramdisk holds no folder " + folder + " to add " + name + " to";
    return "";
}

// Two links of one file (or one path named twice) meet on one entry, which
// can take only one of them.
std::string twins(const planned& a, const planned& b)
{
    const bool one = b.found ? a.found && a.number == b.number
                             : !a.found && plain_name(a.c->path) == plain_name(b.c->path);
    if (!one)
        return "";
    return a.c->path + " and " + b.c->path + " name one file of the ramdisk, which takes one change";
}

// Why the changes can't be made together, or "". A path the ramdisk lacks
// goes into its last archive.
std::string checked(std::vector<planned>& plan, const survey& s)
{
    for (std::size_t k = 0; k < plan.size(); k++) {
        std::string why = misfit(plan[k], s);
        for (std::size_t j = 0; j < k && why.empty(); j++)
            why = twins(plan[j], plan[k]);
        if (!why.empty())
            return why;
        if (!plan[k].found)
            plan[k].in = s.last_in;
    }
    if (s.stretches.empty())
        return "the ramdisk holds no archive to add a file to";
    return "";
}

using sink = std::function<bool(const unsigned char*, std::size_t)>;

// The second pass: the stretches no change is in copied as they stand, the
// others rewritten entry by entry. Each step returns why it failed, or "".
class rewriter {
  public:
    rewriter(const part_bytes& r, const std::vector<planned>& p, survey& found, const sink& to)
        : ramdisk(r), plan(p), s(found), out(to)
    {
    }

    std::string stretch(std::size_t i)
    {
        const ramdisk_stretch& st = s.stretches[i];
        if (std::none_of(plan.begin(), plan.end(), [&](const planned& p) { return p.in == i; }))
            return copied(st);
        // Zeros that padded the ramdisk to a block before a plain archive
        // pad it to one still.
        const std::int64_t zeros =
            st.plain ? padding_for(st.at, st.at - st.zeros, written) : st.at - st.zeros;
        writer pad{counted, nullptr, 0, ""};
        if (!pad.zeros(zeros))
            return "the ramdisk can't be written";
        writer w{counted, nullptr, 0, ""};
        if (!st.plain) {
            if (!writable(st.how))
                return "its " + std::string(compression_name(st.how)) + " can't be written again";
            w.squeeze = std::make_unique<compressor>(st.how, counted);
        }
        return entries(st, w);
    }

    // Past the last stretch, zeros only: the ramdisk's own padding, as it
    // was, or to a block again after a plain archive rewritten or moved.
    std::string tail()
    {
        const ramdisk_stretch& last = s.stretches.back();
        const bool realign = last.plain && written != last.end;
        writer w{counted, nullptr, 0, ""};
        if (realign ? !w.zeros(padding_for(ramdisk.held, ramdisk.held - last.end, written))
                    : !copy_raw(ramdisk, last.end, ramdisk.held, counted))
            return "the ramdisk can't be copied";
        return "";
    }

  private:
    const part_bytes& ramdisk;
    const std::vector<planned>& plan;
    survey& s;
    const sink& out;
    std::int64_t written = 0;
    const sink counted = [this](const unsigned char* p, std::size_t n) {
        written += static_cast<std::int64_t>(n);
        return out(p, n);
    };

    std::string copied(const ramdisk_stretch& st)
    {
        // A plain archive that an archive rewritten before it has moved:
        // the zeros before it pad to a block again where they did.
        const bool moved = st.plain && written != st.zeros;
        writer pad{counted, nullptr, 0, ""};
        if (moved && !pad.zeros(padding_for(st.at, st.at - st.zeros, written)))
            return "the ramdisk can't be written";
        if (!copy_raw(ramdisk, moved ? st.at : st.zeros, st.end, counted))
            return "the ramdisk can't be copied";
        return "";
    }

    std::string entries(const ramdisk_stretch& st, writer& w)
    {
        std::unique_ptr<decompressor> dec;
        std::int64_t plain_at = st.at;
        if (!st.plain)
            dec = std::make_unique<decompressor>(st.how, ramdisk.fd, ramdisk.start + st.at, st.end - st.at);
        cpio_reader in([&](unsigned char* to, std::size_t want) -> std::int64_t {
            if (dec)
                return dec->read(to, want);
            const auto k = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(want), st.end - plain_at));
            const ssize_t got = pread_full(ramdisk.fd, to, k, ramdisk.start + plain_at);
            plain_at += std::max<ssize_t>(got, 0);
            return got;
        });
        cpio_entry e;
        std::string why;
        std::uint32_t number = st.first;
        std::int64_t trailer_end = 0;
        for (; why.empty() && in.next(e, why); number++) {
            if (!w.zeros(padding_for(e.at, static_cast<std::int64_t>(in.gap().size()), w.at)))
                return w.why;
            if (number == s.last_trailer)
                why = added(w, e);
            const auto change = std::find_if(plan.begin(), plan.end(),
                                             [&](const planned& p) { return p.found && p.number == number; });
            if (!why.empty() || change != plan.end()) {
                if (why.empty())
                    why = replaced(w, e, *change->c);
                continue;
            }
            why = kept(w, in, e);
            trailer_end = e.at + static_cast<std::int64_t>(e.stored.size());
            // A plain archive ends with its trailer.
            if (st.plain && e.is_trailer())
                break;
        }
        if (!why.empty() || st.plain)
            return why;
        // The zeros after the last trailer of a compressed stream.
        const auto after = static_cast<std::int64_t>(in.gap().size());
        if (!w.zeros(padding_for(trailer_end + after, after, w.at)))
            return w.why;
        return w.squeeze->finish() ? "" : w.squeeze->why();
    }

    // The files the ramdisk lacks, put before the last archive's trailer.
    std::string added(writer& w, const cpio_entry& trailer)
    {
        for (const planned& p : plan) {
            if (p.found)
                continue;
            cpio_entry e = trailer;
            e.ino = ++s.top_ino;
            e.mode = S_IFREG | (p.c->mode & 07777);
            e.uid = e.gid = 0;
            e.nlink = 1;
            e.mtime = 0;
            e.devmajor = e.devminor = e.rdevmajor = e.rdevminor = 0;
            e.filesize = static_cast<std::uint32_t>(p.c->length);
            e.check = trailer.crc ? sum_of(*p.c) : 0;
            e.name = (s.dotted ? "./" : "") + plain_name(p.c->path);
            const std::string head = cpio_header(e);
            if (head.empty() || !w.put(head.data(), head.size()) || !put_file(w, *p.c))
                return w.why.empty() ? unfit_name(p) : w.why;
        }
        return "";
    }

    static std::string unfit_name(const planned& p)
    {
        return plain_name(p.c->path) + ": a name the archive can't hold";
    }

    // An entry with a change's data in place of its own.
    static std::string replaced(writer& w, const cpio_entry& e, const ramdisk_change& c)
    {
        cpio_entry now = e;
        now.filesize = static_cast<std::uint32_t>(c.length);
        now.check = e.crc ? sum_of(c) : e.check;
        const std::string head = cpio_header(now);
        if (!w.put(head.data(), head.size()) || !put_file(w, c))
            return w.why;
        return "";
    }

    // An entry as it stood.
    static std::string kept(writer& w, cpio_reader& in, const cpio_entry& e)
    {
        if (!w.put(e.stored.data(), e.stored.size()))
            return w.why;
        unsigned char buf[piece];
        for (std::int64_t n; (n = in.read_data(buf, piece)) != 0;)
            if (n < 0 || !w.put(buf, static_cast<std::size_t>(n)))
                return n < 0 ? in.why() : w.why;
        const std::string& padding = in.data_padding();
        if (!w.put(padding.data(), padding.size()))
            return w.why;
        return "";
    }
};

} // namespace

ramdisk_rewritten rewrite_ramdisk(const part_bytes& ramdisk, const std::vector<ramdisk_change>& changes,
                                  const std::function<bool(const unsigned char*, std::size_t)>& out)
{
    ramdisk_rewritten result;
    std::vector<planned> plan;
    for (const ramdisk_change& c : changes) {
        result.why = bad_path(c.path);
        if (!result.why.empty()) {
            result.refused = true;
            return result;
        }
        plan.emplace_back();
        plan.back().c = &c;
    }
    survey s;
    if (!survey_ramdisk(ramdisk, plan, s, result.why))
        return result;
    result.why = checked(plan, s);
    if (!result.why.empty()) {
        result.refused = true;
        return result;
    }
    result.ok = true;
    result.changed = std::any_of(plan.begin(), plan.end(), [](const planned& p) { return !p.same; });
    if (!result.changed)
        return result;
    rewriter r(ramdisk, plan, s, out);
    for (std::size_t i = 0; i < s.stretches.size() && result.why.empty(); i++)
        result.why = r.stretch(i);
    if (result.why.empty())
        result.why = r.tail();
    if (!result.why.empty())
        result.ok = result.changed = false;
    return result;
}
