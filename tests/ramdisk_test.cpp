// ramdisk_test.cpp - the ramdisk as a property (random trees archived and compressed by the standard tools,
// files replaced and added, read back by the same tools), and hostile boot images and ramdisks through
// tarnifex-cat and tarnifex-pack
#include "ramdisk.h"
#include "content_builder.h"
#include "cpio.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Two byte strings compared without printing them: their sizes and where they first differ.
::testing::AssertionResult rd_same(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(
        got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
        want.begin());
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " were expected, the first difference at byte "
           << (diff.first - got.begin());
}

// A generator of its own, so that a seed makes the same trees with every standard library.
struct rd_random {
    std::uint64_t x;
    explicit rd_random(std::uint64_t seed) : x(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}
    std::uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<std::uint32_t>(x >> 32);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
    bool one_in(std::size_t n) { return below(n) == 0; }
};

// Words in lines with random stretches between (about a third of the bytes), as a ramdisk's
// scripts and programs are: the compressors neither squeeze them to nothing nor leave them as
// they are.
std::string rd_content(rd_random& r, std::size_t size)
{
    static const char* const words[] = {"service", "on boot", "setprop", "ro.secure=1", "mount",
                                        "/system", "chmod",   "0755",    "exec",        "class core"};
    std::string s;
    while (s.size() < size) {
        if (r.one_in(10)) {
            const bytes noise = pattern(1 + r.below(1000), r.next());
            s.append(noise.begin(), noise.end());
            continue;
        }
        for (int k = 0; k < 16; k++)
            s += std::string(words[r.below(std::size(words))]) + (k == 15 ? "\n" : " ");
    }
    s.resize(size);
    return s;
}

// Mostly a few KiB, one file in four up to 100 KiB, and now and then a size on each side of
// the padding's period.
std::size_t rd_size(rd_random& r)
{
    if (r.one_in(6))
        return r.below(6);
    return r.one_in(4) ? r.below((100 << 10) + 1) : r.below(4096);
}

// What a path of the tree is, as the kernel ends up with it.
struct rd_node {
    // 'f' a file, 'd' a folder, 'l' a symbolic link.
    char kind = 'f';
    // A file's bytes, a link's target.
    std::string data;
    std::uint32_t perm = 0644;
    std::int64_t mtime = 0;
    // The names of one file (hard links) share a group.
    int group = -1;
};
using rd_tree = std::map<std::string, rd_node>;

std::string rd_parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string rd_join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

std::vector<std::string> rd_of_kind(const rd_tree& t, char kind)
{
    std::vector<std::string> all;
    for (const auto& [path, n] : t)
        if (n.kind == kind)
            all.push_back(path);
    return all;
}

// Names of 1 to 24 characters, unique by their number: the name's padding takes each length.
std::string rd_name(rd_random& r, const char* stem, unsigned number)
{
    return stem + std::to_string(number) + std::string(r.below(20), "abcxyz._-"[r.below(9)]);
}

std::uint32_t rd_perm(rd_random& r)
{
    static const std::uint32_t perms[] = {0644, 0755, 0640, 0600};
    return perms[r.below(std::size(perms))];
}

// The first archive's tree: folders, files, symbolic links and, in one tree of two, a hard link pair.
rd_tree rd_first_tree(rd_random& r)
{
    rd_tree t;
    std::vector<std::string> folders = {""};
    const unsigned n = 5 + static_cast<unsigned>(r.below(8));
    for (unsigned i = 0; i < n; i++) {
        const std::string in = folders[r.below(folders.size())];
        const std::size_t kind = r.below(10);
        if (kind < 2) {
            const std::string path = rd_join(in, rd_name(r, "d", i));
            t[path] = {'d', "", 0755, 0, -1};
            folders.push_back(path);
        } else if (kind == 2) {
            t[rd_join(in, rd_name(r, "l", i))] = {'l', r.one_in(2) ? "../init" : "/system/bin/sh", 0777, 0,
                                                  -1};
        } else {
            const std::size_t size = rd_size(r);
            t[rd_join(in, rd_name(r, "f", i))] = {'f', rd_content(r, size), rd_perm(r),
                                                  1500000000 + static_cast<std::int64_t>(r.below(1 << 28)),
                                                  -1};
        }
    }
    std::vector<std::string> files = rd_of_kind(t, 'f');
    if (!files.empty() && r.one_in(2)) {
        rd_node& first = t[files[r.below(files.size())]];
        first.group = 1;
        rd_node second = first;
        t[rd_join(folders[r.below(folders.size())], rd_name(r, "h", n))] = second;
    }
    return t;
}

// The second archive's tree: a few of the first's files with new bytes (no hard link, so that
// each name stays one file), and new files, each with the folders above it.
rd_tree rd_second_tree(rd_random& r, const rd_tree& first)
{
    rd_tree t;
    const auto add = [&](const std::string& path, rd_node n) {
        for (std::string up = rd_parent(path); !up.empty(); up = rd_parent(up))
            t[up] = {'d', "", 0755, 0, -1};
        t[path] = std::move(n);
    };
    std::vector<std::string> plain_files;
    for (const auto& [path, n] : first)
        if (n.kind == 'f' && n.group < 0)
            plain_files.push_back(path);
    for (std::size_t k = 0; k < 2 && !plain_files.empty(); k++) {
        const std::string& path = plain_files[r.below(plain_files.size())];
        add(path, {'f', rd_content(r, rd_size(r)), rd_perm(r), 1600000000, -1});
    }
    std::vector<std::string> folders = rd_of_kind(first, 'd');
    folders.push_back("");
    for (unsigned k = 0; k < 1 + r.below(3); k++)
        add(rd_join(folders[r.below(folders.size())], rd_name(r, "s", k)),
            {'f', rd_content(r, rd_size(r)), rd_perm(r), 1700000000, -1});
    return t;
}

void rd_store(const fs::path& p, const std::string& s)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string rd_read(const fs::path& p)
{
    const bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

// The tree on disk under `top`: each group's first name made, the others linked to it.
void rd_make(const fs::path& top, const rd_tree& t)
{
    fs::create_directories(top);
    std::map<int, fs::path> made;
    for (const auto& [path, n] : t) {
        const fs::path p = top / path;
        fs::create_directories(p.parent_path());
        if (n.kind == 'd') {
            fs::create_directories(p);
        } else if (n.kind == 'l') {
            fs::create_symlink(n.data, p);
        } else if (n.group >= 0 && made.count(n.group)) {
            fs::create_hard_link(made[n.group], p);
        } else {
            rd_store(p, n.data);
            ASSERT_EQ(chmod(p.c_str(), n.perm), 0);
            const timespec times[2] = {{n.mtime, 0}, {n.mtime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
            if (n.group >= 0)
                made[n.group] = p;
        }
    }
}

// A shell command run in the sandbox's folder: whether it exited 0, and what it said.
std::pair<bool, std::string> rd_shell(const sandbox& box, const std::string& command)
{
    return run_tool({"/bin/sh", "-c", "cd '" + box.dir.string() + "' && " + command}, box.logs / "shell");
}

struct rd_compression {
    compression how;
    const char* name;
    // The standard tool, and its commands that compress and decompress stdin to stdout.
    const char* tool;
    const char* pack;
    const char* unpack;
    // The shapes of its rounds (0: one archive, 1: two in one stream, 2: two streams back to
    // back, which xz can't read of .lzma files): all three where the tools are quick, two where
    // they take a tenth of a second or more on a round's few hundred KiB.
    std::vector<unsigned> shapes;
};

const std::vector<rd_compression> rd_compressions = {
    {compression::none, "none", "cat", "cat", "cat", {0, 1, 2}},
    {compression::gzip, "gzip", "gzip", "gzip -9 -n -c", "gzip -dc", {0, 1, 2}},
    {compression::lz4_legacy, "lz4", "lz4", "lz4 -q -l -12 -c", "lz4 -q -dc", {0, 1, 2}},
    {compression::xz, "xz", "xz", "xz --check=crc32 -c", "xz -dc", {1, 2}},
    {compression::lzma, "lzma", "xz", "xz --format=lzma -c", "xz --format=lzma -dc", {0, 1}},
    {compression::bzip2, "bzip2", "bzip2", "bzip2 -9 -c", "bzip2 -dc", {2, 0}},
    {compression::zstd, "zstd", "zstd", "zstd -q -19 -c", "zstd -q -dc", {1, 2}},
};

// One entry of an archive as read back, with the bytes around it.
struct rd_entry {
    cpio_entry e;
    std::string gap, data, padding;
    std::size_t archive = 0;
};

struct rd_archives {
    std::vector<rd_entry> entries;
    // Where each archive starts in the stream; the zeros after the last trailer.
    std::vector<std::size_t> starts;
    std::string end_gap;
    std::string why;
};

// The archives of a plain stream, entry by entry.
rd_archives rd_entries_of(const std::string& plain)
{
    rd_archives a;
    auto at = std::make_shared<std::size_t>(0);
    cpio_reader r([&plain, at](unsigned char* buf, std::size_t n) -> std::int64_t {
        const std::size_t k = std::min(n, plain.size() - *at);
        std::copy_n(plain.data() + *at, k, buf);
        *at += k;
        return static_cast<std::int64_t>(k);
    });
    cpio_entry e{};
    bool after_trailer = true;
    std::vector<unsigned char> buf(65536);
    while (r.next(e, a.why)) {
        if (after_trailer)
            a.starts.push_back(static_cast<std::size_t>(e.at));
        after_trailer = e.is_trailer();
        rd_entry x{e, r.gap(), "", "", a.starts.size() - 1};
        std::int64_t n = 0;
        while ((n = r.read_data(buf.data(), buf.size())) > 0)
            x.data.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        if (n < 0) {
            a.why = r.why();
            break;
        }
        x.padding = r.data_padding();
        a.entries.push_back(std::move(x));
    }
    a.end_gap = r.gap();
    return a;
}

// Where archive k of a plain stream ends: where the next starts, or at the stream's end.
std::size_t rd_end(const rd_archives& a, const std::string& plain, std::size_t k)
{
    return k + 1 < a.starts.size() ? a.starts[k + 1] : plain.size();
}

// The zeros after the trailer of archive k.
std::size_t rd_zeros_after(const rd_archives& a, const std::string& plain, std::size_t k)
{
    for (const rd_entry& x : a.entries)
        if (x.archive == k && x.e.is_trailer())
            return rd_end(a, plain, k) - static_cast<std::size_t>(x.e.at) - x.e.stored.size();
    return 0;
}

// The bytes of archive k of a plain stream: its entries and the zeros after its trailer.
std::string rd_archive_bytes(const std::string& plain, const rd_archives& a, std::size_t k)
{
    return plain.substr(a.starts[k], rd_end(a, plain, k) - a.starts[k]);
}

// The names `cpio -t` lists of each archive of a plain stream, all in turn (it stops at a trailer).
std::vector<std::string> rd_listed(const sandbox& box, const std::string& plain, const rd_archives& a)
{
    std::vector<std::string> names;
    for (std::size_t k = 0; k < a.starts.size(); k++) {
        rd_store(box.dir / "one.cpio", rd_archive_bytes(plain, a, k));
        const auto [ok, said] = rd_shell(box, "cpio -t --quiet <one.cpio >one.list");
        EXPECT_TRUE(ok) << said;
        for (const std::string& line : lines_of(rd_read(box.dir / "one.list")))
            names.push_back(line);
    }
    return names;
}

// The tree `cpio -idmu` makes of each archive of a plain stream in turn, as the kernel unpacks them.
void rd_expect_unpacked(const sandbox& box, const std::string& plain, const rd_archives& a,
                        const rd_tree& want)
{
    const fs::path out = box.dir / "unpacked";
    fs::remove_all(out);
    fs::create_directory(out);
    for (std::size_t k = 0; k < a.starts.size(); k++) {
        rd_store(box.dir / "one.cpio", rd_archive_bytes(plain, a, k));
        const auto [ok, said] = rd_shell(box, "cd unpacked && cpio -idmu --quiet <../one.cpio");
        ASSERT_TRUE(ok) << said;
        // A sum that does not add up would be a warning here.
        EXPECT_EQ(said, "");
    }
    std::set<std::string> seen;
    std::map<int, ino_t> group_ino;
    for (const auto& p : fs::recursive_directory_iterator(out)) {
        const std::string path = p.path().lexically_relative(out).string();
        seen.insert(path);
        SCOPED_TRACE(path);
        const auto w = want.find(path);
        ASSERT_NE(w, want.end());
        struct stat st {};
        ASSERT_EQ(lstat(p.path().c_str(), &st), 0);
        const rd_node& n = w->second;
        if (n.kind == 'd') {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else if (n.kind == 'l') {
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::read_symlink(p.path()).string(), n.data);
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(rd_same(rd_read(p.path()), n.data));
            EXPECT_EQ(st.st_mode & 07777, n.perm);
            EXPECT_EQ(st.st_mtime, n.mtime);
            if (n.group >= 0) {
                EXPECT_EQ(group_ino.emplace(n.group, st.st_ino).first->second, st.st_ino);
                EXPECT_GE(st.st_nlink, 2u);
            }
        }
    }
    std::set<std::string> wanted;
    for (const auto& [path, n] : want)
        wanted.insert(path);
    EXPECT_EQ(seen, wanted);
}

// The whole of a view, read in pieces of an awkward size, then its start again (a read that
// goes back) and a stretch from its middle.
std::string rd_view_bytes(const view& v)
{
    std::string all;
    std::vector<char> buf(7777);
    for (std::int64_t n; (n = v.read(buf.data(), static_cast<std::int64_t>(buf.size()),
                                     static_cast<std::int64_t>(all.size()))) > 0;)
        all.append(buf.data(), static_cast<std::size_t>(n));
    if (all.empty())
        return all;
    std::vector<char> again(std::min<std::size_t>(all.size(), 100));
    EXPECT_EQ(v.read(again.data(), static_cast<std::int64_t>(again.size()), 0),
              static_cast<std::int64_t>(again.size()));
    EXPECT_EQ(std::string(again.begin(), again.end()), all.substr(0, again.size()));
    const std::size_t mid = all.size() / 2;
    EXPECT_EQ(v.read(again.data(), 1, static_cast<std::int64_t>(mid)), 1);
    EXPECT_EQ(again[0], all[mid]);
    return all;
}

// ramdisk_paths against the tree the kernel would end up with, `order` the regular files' names
// in the order first named; find_file of every folder and link, of the files of `read` and of
// one file in three; and open_ramdisk_file of the same, the files of `read` read whole. (Each
// look-up is a pass over the ramdisk: one for every path would multiply the test's time.)
void rd_expect_files(const part_bytes& ramdisk, const rd_tree& want, const std::vector<std::string>& order,
                     const std::set<std::string>& read)
{
    std::string why;
    EXPECT_EQ(ramdisk_paths(ramdisk, why), order);
    EXPECT_EQ(why, "");
    unsigned k = 0;
    for (const auto& [path, n] : want) {
        if (n.kind == 'f' && read.count(path) == 0 && k++ % 3 != 0)
            continue;
        SCOPED_TRACE(path);
        // With or without a leading "./", as a command line may name it.
        const std::string asked = path.size() % 2 == 0 ? "./" + path : path;
        const ramdisk_file f = find_file(ramdisk, asked, why);
        EXPECT_EQ(why, "");
        ASSERT_TRUE(f.found);
        EXPECT_EQ(plain_name(f.e.name), path);
        EXPECT_EQ(f.e.is_dir(), n.kind == 'd');
        EXPECT_EQ(f.e.is_link(), n.kind == 'l');
        EXPECT_EQ(f.e.is_file(), n.kind == 'f');
        if (n.kind == 'f') {
            EXPECT_EQ(f.size, n.data.size());
            EXPECT_GE(f.data_number, f.number);
            EXPECT_EQ(f.data_number > f.number, n.group >= 0 && f.e.filesize == 0 && !n.data.empty());
        }
        if (n.kind == 'f' && read.count(path) == 0)
            continue;
        const std::unique_ptr<view> v = open_ramdisk_file(ramdisk, asked, {0, ramdisk.held}, why);
        if (n.kind != 'f') {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(why, path + " in its ramdisk is " + (n.kind == 'd' ? "a folder" : "a symbolic link") +
                               ", not a file");
            continue;
        }
        ASSERT_NE(v, nullptr) << why;
        EXPECT_EQ(v->size(), static_cast<std::int64_t>(n.data.size()));
        EXPECT_TRUE(rd_same(rd_view_bytes(*v), n.data));
    }
    for (const std::string& missing : {std::string("not_there"), std::string("./not_there/either")}) {
        const ramdisk_file f = find_file(ramdisk, missing, why);
        EXPECT_FALSE(f.found) << missing;
        EXPECT_EQ(why, "") << missing;
        EXPECT_EQ(open_ramdisk_file(ramdisk, missing, {0, ramdisk.held}, why), nullptr);
        EXPECT_EQ(why, "its ramdisk holds no " + plain_name(missing));
    }
}

// The entry that takes a file's new data: the last of its name, or where that is a hard link
// without data, the last link of its file in the same archive, which holds the data (the
// kernel writes each link's data into the file every link names, the last link's last).
std::size_t rd_target(const rd_archives& a, const std::string& path)
{
    std::size_t named = a.entries.size();
    for (std::size_t i = 0; i < a.entries.size(); i++)
        if (!a.entries[i].e.is_trailer() && plain_name(a.entries[i].e.name) == path)
            named = i;
    if (named == a.entries.size())
        return named;
    const cpio_entry& e = a.entries[named].e;
    if (!e.is_file() || e.nlink < 2 || e.filesize > 0)
        return named;
    const std::size_t archive = a.entries[named].archive;
    for (std::size_t j = named + 1; j < a.entries.size() && a.entries[j].archive == archive; j++) {
        const cpio_entry& later = a.entries[j].e;
        if (later.is_file() && later.ino == e.ino && later.devmajor == e.devmajor &&
            later.devminor == e.devminor)
            named = j;
    }
    return named;
}

std::vector<std::uint32_t> rd_fields(const cpio_entry& e)
{
    return {e.ino,      e.mode,     e.uid,      e.gid,       e.nlink,     e.mtime,
            e.filesize, e.devmajor, e.devminor, e.rdevmajor, e.rdevminor, e.check};
}

std::uint32_t rd_sum(const std::string& s)
{
    return cpio_check(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A file given to rewrite_ramdisk: its bytes, in the sandbox and open from rd_changes to rd_close.
struct rd_file {
    std::string path;
    std::string data;
    std::uint32_t perm;
    int fd = -1;
};

struct rd_sink {
    std::string bytes;
    std::size_t calls = 0;
    std::function<bool(const unsigned char*, std::size_t)> out()
    {
        return [this](const unsigned char* p, std::size_t n) {
            calls++;
            bytes.append(reinterpret_cast<const char*>(p), n);
            return true;
        };
    }
};

// Whether one of the files already names the file at `path`: the same path, or another link
// of it, which a rewrite refuses.
bool rd_one_of(const rd_tree& want, const std::vector<rd_file>& files, const std::string& path)
{
    const int group = want.at(path).group;
    return std::any_of(files.begin(), files.end(), [&](const rd_file& f) {
        const std::string other = plain_name(f.path);
        return other == path || (group >= 0 && want.at(other).group == group);
    });
}

std::vector<ramdisk_change> rd_changes(const sandbox& box, std::vector<rd_file>& files)
{
    std::vector<ramdisk_change> changes;
    for (std::size_t k = 0; k < files.size(); k++) {
        const fs::path p = box.dir / ("change" + std::to_string(k));
        rd_store(p, files[k].data);
        files[k].fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(files[k].fd, 0);
        changes.push_back({files[k].path, files[k].fd, static_cast<std::int64_t>(files[k].data.size()),
                           S_IFREG | files[k].perm});
    }
    return changes;
}

void rd_close(std::vector<rd_file>& files)
{
    for (rd_file& f : files)
        if (f.fd >= 0) {
            close(f.fd);
            f.fd = -1;
        }
}

// One round: a tree or two archived and compressed by the standard tools, then a rewrite with
// nothing changed and one with files replaced and added, checked against those tools.
void rd_round(const rd_compression& c, unsigned shape, unsigned seed)
{
    rd_random r(seed);
    sandbox box;
    // find's "." as an entry of its own, or not.
    const bool top_entry = r.one_in(2);
    const std::string format = r.one_in(3) ? "crc" : "newc";
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + ", shape " + std::to_string(shape) +
                 ", " + format + (top_entry ? ", with ." : ""));

    std::vector<rd_tree> trees = {rd_first_tree(r)};
    if (shape > 0)
        trees.push_back(rd_second_tree(r, trees[0]));
    std::string plain;
    std::vector<std::string> streams;
    for (std::size_t k = 0; k < trees.size(); k++) {
        const std::string top = "tree" + std::to_string(k);
        rd_make(box.dir / top, trees[k]);
        const std::string names = top_entry ? "find ." : "find . -mindepth 1";
        std::string line = "cd " + top;
        line += " && " + names;
        line += " | cpio -o -H " + format;
        line += " -R 0:0 --quiet >../" + top;
        line += ".cpio";
        const auto [ok, said] = rd_shell(box, line);
        ASSERT_TRUE(ok) << said;
        plain += rd_read(box.dir / (top + ".cpio"));
        if (shape == 1 && k == 0)
            continue;
        rd_store(box.dir / "archives.cpio", shape == 1 ? plain : rd_read(box.dir / (top + ".cpio")));
        const auto [packed, why] = rd_shell(box, std::string(c.pack) + " <archives.cpio >archives.packed");
        ASSERT_TRUE(packed) << why;
        streams.push_back(rd_read(box.dir / "archives.packed"));
    }
    std::string stored;
    for (const std::string& s : streams)
        stored += s;

    // The ramdisk among bytes that are none of it, which nothing may read.
    const std::string before = rd_content(r, 333);
    rd_store(box.dir / "partition", before + stored + rd_content(r, 77));
    const int fd = open((box.dir / "partition").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const part_bytes ramdisk{fd, static_cast<std::int64_t>(before.size()),
                             static_cast<std::int64_t>(stored.size())};
    EXPECT_EQ(ramdisk_compression(ramdisk), c.how);

    rd_tree want = trees[0];
    if (trees.size() > 1)
        for (const auto& [path, n] : trees[1])
            want[path] = n;
    const rd_archives was = rd_entries_of(plain);
    ASSERT_EQ(was.why, "");
    ASSERT_EQ(was.starts.size(), trees.size());
    std::vector<std::string> order;
    for (const rd_entry& x : was.entries)
        if (x.e.is_file() && std::find(order.begin(), order.end(), plain_name(x.e.name)) == order.end())
            order.push_back(plain_name(x.e.name));
    const std::vector<std::string> files = rd_of_kind(want, 'f');
    ASSERT_FALSE(files.empty());
    // Read whole: every name of a hard link, a file both archives hold, and two files more.
    std::set<std::string> read = {files[r.below(files.size())], files[r.below(files.size())]};
    for (const auto& [path, n] : want)
        if (n.group >= 0 || (trees.size() > 1 && trees[0].count(path) && n.kind == 'f'))
            read.insert(path);
    {
        SCOPED_TRACE("as the standard tools made it");
        rd_expect_files(ramdisk, want, order, read);
    }
    {
        // Files put back as they are, and no files at all: nothing written.
        std::vector<rd_file> same;
        for (std::size_t k = 0; k < 3; k++) {
            const std::string& path = files[r.below(files.size())];
            if (!rd_one_of(want, same, path))
                same.push_back({path, want[path].data, 0644});
        }
        for (const bool none : {false, true}) {
            SCOPED_TRACE(none ? "no files" : "files as they are");
            const std::vector<ramdisk_change> changes = rd_changes(box, same);
            rd_sink sink;
            const ramdisk_rewritten w =
                rewrite_ramdisk(ramdisk, none ? std::vector<ramdisk_change>{} : changes, sink.out());
            EXPECT_TRUE(w.ok) << w.why;
            EXPECT_FALSE(w.changed);
            EXPECT_FALSE(w.refused);
            EXPECT_EQ(sink.calls, 0u);
            rd_close(same);
        }
    }

    // Files replaced (their new sizes now and then their old ones), and files added in folders
    // the ramdisk holds; now and then, of two archives, changes in the first alone, after which
    // the second archive is to be as it was.
    const bool first_only = trees.size() > 1 && r.one_in(3);
    std::vector<std::string> candidates;
    for (const std::string& path : files)
        if (!first_only || trees[1].count(path) == 0)
            candidates.push_back(path);
    ASSERT_FALSE(candidates.empty());
    std::vector<rd_file> change;
    for (std::size_t k = 0, n = 1 + r.below(3); k < n; k++) {
        const std::string& path = candidates[r.below(candidates.size())];
        if (rd_one_of(want, change, path))
            continue;
        const std::size_t size = r.one_in(4) ? want[path].data.size() : rd_size(r);
        std::string data = rd_content(r, size);
        if (data == want[path].data)
            data += '!';
        change.push_back({r.one_in(2) ? "./" + path : path, data, 0600});
    }
    const std::size_t replaced = change.size();
    std::vector<std::string> folders = rd_of_kind(want, 'd');
    folders.push_back("");
    for (std::size_t k = 0, n = first_only ? 0 : r.below(3); k < n; k++)
        change.push_back(
            {rd_join(folders[r.below(folders.size())], rd_name(r, "new", static_cast<unsigned>(k))),
             rd_content(r, rd_size(r)), rd_perm(r)});
    const std::vector<ramdisk_change> changes = rd_changes(box, change);
    rd_sink sink;
    const ramdisk_rewritten w = rewrite_ramdisk(ramdisk, changes, sink.out());
    rd_close(change);
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_TRUE(w.changed);
    EXPECT_FALSE(w.refused);
    EXPECT_EQ(w.why, "");

    // The model of what the kernel now ends up with, and of the entries the new archives hold.
    std::map<std::size_t, const rd_file*> targets;
    for (std::size_t k = 0; k < replaced; k++) {
        const std::string path = plain_name(change[k].path);
        targets[rd_target(was, path)] = &change[k];
        const int group = want[path].group;
        for (auto& [other, n] : want)
            if (other == path || (group >= 0 && n.group == group))
                n.data = change[k].data;
    }
    for (std::size_t k = replaced; k < change.size(); k++) {
        want[change[k].path] = {'f', change[k].data, change[k].perm, 0, -1};
        order.push_back(change[k].path);
    }

    rd_store(box.dir / "new.packed", sink.bytes);
    const auto [ok, said] = rd_shell(box, std::string(c.unpack) + " <new.packed >new.cpio");
    ASSERT_TRUE(ok) << "the standard tool can't read the new ramdisk: " << said;
    const std::string now_plain = rd_read(box.dir / "new.cpio");
    const rd_archives now = rd_entries_of(now_plain);
    ASSERT_EQ(now.why, "");
    ASSERT_EQ(now.starts.size(), was.starts.size());

    // Entry by entry: the changed ones with their new data and sizes, every other byte for byte,
    // the new ones just before the last trailer.
    std::uint32_t top_ino = 0;
    for (const rd_entry& x : was.entries)
        top_ino = std::max(top_ino, x.e.ino);
    std::set<std::uint32_t> new_inos;
    std::size_t at = 0;
    for (std::size_t i = 0; i < was.entries.size(); i++) {
        const rd_entry& old = was.entries[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " (" + old.e.name + ")");
        if (i + 1 == was.entries.size()) {
            for (std::size_t k = replaced; k < change.size(); k++, at++) {
                ASSERT_LT(at, now.entries.size());
                const cpio_entry& e = now.entries[at].e;
                EXPECT_EQ(e.name, change[k].path);
                EXPECT_EQ(e.mode, S_IFREG | change[k].perm);
                EXPECT_EQ(std::vector<std::uint32_t>({e.uid, e.gid, e.nlink, e.mtime, e.devmajor, e.devminor,
                                                      e.rdevmajor, e.rdevminor}),
                          std::vector<std::uint32_t>({0, 0, 1, 0, 0, 0, 0, 0}));
                EXPECT_GT(e.ino, top_ino);
                EXPECT_TRUE(new_inos.insert(e.ino).second);
                EXPECT_EQ(e.crc, format == "crc");
                EXPECT_EQ(e.check, e.crc ? rd_sum(change[k].data) : 0u);
                EXPECT_TRUE(rd_same(now.entries[at].data, change[k].data));
                EXPECT_EQ(now.entries[at].archive, was.starts.size() - 1);
            }
        }
        ASSERT_LT(at, now.entries.size());
        const rd_entry& x = now.entries[at++];
        EXPECT_EQ(x.archive, old.archive);
        EXPECT_EQ(x.gap, std::string(x.gap.size(), '\0'));
        const auto t = targets.find(i);
        if (t == targets.end()) {
            EXPECT_EQ(x.e.stored, old.e.stored);
            EXPECT_TRUE(rd_same(x.data, old.data));
            EXPECT_EQ(x.padding, old.padding);
            continue;
        }
        std::vector<std::uint32_t> fields = rd_fields(old.e);
        fields[6] = static_cast<std::uint32_t>(t->second->data.size());
        fields[11] = old.e.crc ? rd_sum(t->second->data) : old.e.check;
        EXPECT_EQ(rd_fields(x.e), fields);
        EXPECT_EQ(x.e.crc, old.e.crc);
        EXPECT_EQ(x.e.name, old.e.name);
        EXPECT_TRUE(rd_same(x.data, t->second->data));
        EXPECT_EQ(x.padding, cpio_padding(t->second->data.size()));
    }
    EXPECT_EQ(at, now.entries.size());
    EXPECT_EQ(now.end_gap, std::string(now.end_gap.size(), '\0'));
    // Where the standard tool padded an archive to a block, the new one is padded to one too;
    // where the archive ended on one, no zeros are added after it.
    for (std::size_t k = 0; k < now.starts.size(); k++) {
        const std::size_t end = rd_end(now, now_plain, k);
        const std::size_t zeros = rd_zeros_after(was, plain, k);
        EXPECT_EQ(zeros == 0 ? rd_zeros_after(now, now_plain, k) : end % 512, 0u)
            << "archive " << k << " ends at " << end << ", " << zeros << " zeros after its trailer before";
    }
    // A stream that no change is in is copied as it was stored.
    if (shape == 2 && std::none_of(targets.begin(), targets.end(),
                                   [&](const auto& t) { return was.entries[t.first].archive == 0; })) {
        EXPECT_EQ(sink.bytes.compare(0, streams[0].size(), streams[0]), 0)
            << "the first stream was rewritten";
    }

    // As the standard tool lists and unpacks it, and as the toolkit reads it.
    std::vector<std::string> listed = rd_listed(box, plain, was);
    std::vector<std::string> added;
    for (std::size_t k = replaced; k < change.size(); k++)
        added.push_back(change[k].path);
    listed.insert(listed.end(), added.begin(), added.end());
    EXPECT_EQ(rd_listed(box, now_plain, now), listed);
    rd_expect_unpacked(box, now_plain, now, want);
    rd_store(box.dir / "partition2", sink.bytes);
    const int fd2 = open((box.dir / "partition2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd2, 0);
    {
        SCOPED_TRACE("as rewritten");
        // Read whole: the files changed, and every name of a hard link.
        read.clear();
        for (const rd_file& f : change)
            read.insert(plain_name(f.path));
        for (const auto& [path, n] : want)
            if (n.group >= 0)
                read.insert(path);
        rd_expect_files({fd2, 0, static_cast<std::int64_t>(sink.bytes.size())}, want, order, read);
    }
    close(fd2);
    close(fd);
}

bool rd_have(const rd_compression& c) { return !find_system_tool(c.tool).empty(); }

TEST(ramdisk, random_trees_in_each_compression_rewritten_read_back_as_the_standard_tools_read_them)
{
    if (find_system_tool("cpio").empty())
        GTEST_SKIP() << "cpio is missing";
    for (const rd_compression& c : rd_compressions) {
        if (!rd_have(c)) {
            std::cout << "skipping " << c.name << ": " << c.tool << " is missing\n";
            continue;
        }
        for (unsigned k = 0; k < c.shapes.size(); k++)
            rd_round(c, c.shapes[k], 100 * static_cast<unsigned>(c.how) + k);
    }
}

// Hostile boot images and ramdisks, through the commands.

#ifdef TARNIFEX_SANITIZED
constexpr bool rd_sanitized = true;
#else
constexpr bool rd_sanitized = false;
#endif

// The most a command may take of memory on any boot image and ramdisk, a hostile one included.
constexpr long rd_bound_kib = 16 << 10;

std::string rd_hex8(std::uint32_t v)
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(v));
    return hex;
}

// A newc header and name, every field right for a file of `filesize` bytes unless `namesize`
// says otherwise; the data and its padding are the caller's.
std::string rd_newc(const std::string& name, std::uint32_t filesize, std::uint32_t mode = 0100644,
                    std::uint32_t namesize = 0)
{
    const std::uint32_t fields[13] = {
        1,        mode, 0, 0, 1, 0,
        filesize, 0,    0, 0, 0, namesize ? namesize : static_cast<std::uint32_t>(name.size() + 1),
        0};
    std::string h = "070701";
    for (const std::uint32_t f : fields)
        h += rd_hex8(f);
    h += name + '\0';
    return h + std::string((4 - h.size() % 4) % 4, '\0');
}

std::string rd_trailer() { return rd_newc("TRAILER!!!", 0, 0); }

// The data's padding, as newc puts it after `n` bytes.
std::string rd_pad(std::uint64_t n) { return std::string((4 - n % 4) % 4, '\0'); }

// A small archive: init (a few KiB of noise, so that its compressed stream is long enough to
// cut), and the trailer.
std::string rd_small_archive()
{
    const bytes noise = pattern(40000, 77);
    const std::string data(noise.begin(), noise.end());
    return rd_newc("init", static_cast<std::uint32_t>(data.size())) + data + rd_pad(data.size()) +
           rd_trailer();
}

// A gzip member of `head`, `times` copies of `unit`, then `tail`, made without compressing every
// copy: after a full flush deflate starts afresh, so each copy of the unit compresses to the same
// bytes, which are repeated. The trailer's CRC-32 and length are right for the whole.
bytes rd_gzip_repeating(const std::string& head, const std::string& unit, std::size_t times,
                        const std::string& tail)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const auto pump = [&](const std::string& in) {
        // A flush with nothing new to flush is an error to zlib.
        if (in.empty())
            return bytes();
        bytes piece(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
        EXPECT_EQ(z.avail_in, 0u);
        piece.resize(piece.size() - z.avail_out);
        return piece;
    };
    bytes out = pump(head);
    if (times > 0) {
        const bytes once = pump(unit);
        const bytes again = pump(unit);
        EXPECT_TRUE(pump(unit) == again);
        out.insert(out.end(), once.begin(), once.end());
        for (std::size_t k = 1; k < times; k++)
            out.insert(out.end(), again.begin(), again.end());
    }
    const bytes last = pump(tail);
    out.insert(out.end(), last.begin(), last.end());
    deflateEnd(&z);
    // The final block, empty.
    out.push_back(0x03);
    out.push_back(0x00);
    const auto crc_of = [](const std::string& s) {
        return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    };
    const uLong unit_crc = crc_of(unit);
    uLong crc = crc_of(head);
    for (std::size_t k = 0; k < times; k++)
        crc = crc32_combine(crc, unit_crc, static_cast<z_off_t>(unit.size()));
    crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
    const std::uint64_t total = head.size() + times * unit.size() + tail.size();
    for (const std::uint32_t v : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(total)})
        for (int k = 0; k < 4; k++)
            out.push_back(static_cast<unsigned char>(v >> (8 * k)));
    return out;
}

bytes rd_gzip(const std::string& plain) { return rd_gzip_repeating(plain, "", 0, ""); }

bytes rd_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A file of 2 GiB of zeros before init: the archive expands to more than the bound allows
// before init is reached.
bytes rd_zeros_archive()
{
    const std::string zeros(static_cast<std::size_t>(mib), '\0');
    const std::uint32_t size = 2048u << 20;
    return rd_gzip_repeating(rd_newc("zeros", size), zeros, 2048, rd_small_archive());
}

// 1007616 entries of no data (8192 to a piece) before init: more than an archive may hold.
bytes rd_crowded_archive()
{
    std::string unit;
    for (int k = 0; k < 8192; k++)
        unit += rd_newc("a", 0);
    return rd_gzip_repeating("", unit, 123, rd_small_archive());
}

// The archive compressed by a standard tool's command, and cut in half.
bytes rd_cut_by(const std::string& command)
{
    sandbox box;
    rd_store(box.dir / "plain", rd_small_archive());
    const auto [ok, said] = rd_shell(box, command + " <plain >packed");
    EXPECT_TRUE(ok) << said;
    bytes b = slurp(box.dir / "packed");
    b.resize(b.size() / 2);
    return b;
}

// A boot image of header version 0 (2048-byte pages, a kernel of 3000 bytes) whose ramdisk is
// `ramdisk`.
bytes rd_boot_with(const bytes& ramdisk)
{
    bytes b = boot_image_of(0, 3000, static_cast<std::uint32_t>(ramdisk.size()));
    std::copy(ramdisk.begin(), ramdisk.end(), b.begin() + 3L * 2048);
    return b;
}

// A boot image of the version given with the 32-bit field at `at` set to `value`.
bytes rd_boot_field(std::uint32_t version, std::size_t at, std::uint32_t value)
{
    bytes b = boot_image_of(version);
    put32_at(b, at, value);
    return b;
}

struct rd_measured {
    int status = -1;
    std::string out, err;
    // The peak resident memory in KiB, or -1 where it could not be measured.
    long kib = -1;
};

struct rd_started {
    pid_t pid = -1;
    fs::path out, err, rss;
    bool timed = false;
};

// A command started in the sandbox's folder through /usr/bin/time, which forks a small process
// of its own to run it: the peak that wait4 reports for a child that posix_spawn started is the
// test program's own (the memory a child had before its exec counts, and it shares the test's).
rd_started rd_start(const sandbox& box, const std::string& tag, const std::string& tool,
                    const std::vector<std::string>& args)
{
    rd_started s{-1, box.logs / (tag + ".out"), box.logs / (tag + ".err"), box.logs / (tag + ".rss"),
                 fs::exists("/usr/bin/time") && !emulated()};
    std::vector<std::string> line;
    if (s.timed)
        line = {"/usr/bin/time", "-f", "%M", "-o", s.rss.string()};
    line.push_back(tool_path(tool));
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(line.size() + 1);
    for (std::string& a : line)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, box.dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return s;
}

rd_measured rd_finish(const rd_started& s)
{
    rd_measured m;
    int ws = 0;
    if (s.pid < 0 || waitpid(s.pid, &ws, 0) != s.pid)
        return m;
    m.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    m.out = rd_read(s.out);
    m.err = rd_read(s.err);
    // time's last line is the figure (a line before it says so where a signal ended the command).
    const std::vector<std::string> lines =
        s.timed && fs::exists(s.rss) ? lines_of(rd_read(s.rss)) : std::vector<std::string>{};
    if (!lines.empty())
        m.kib = std::stol(lines.back());
    return m;
}

struct rd_hostile {
    const char* what;
    // The standard tool that makes it, where one does.
    const char* tool;
    std::function<bytes()> boot;
    // The layer tarnifex-cat reads and tarnifex-pack puts a file in ("kernel", "ramdisk/init").
    const char* layer;
    // What both say, after their names.
    std::string says;
};

TEST(ramdisk, hostile_boot_images_and_ramdisks_are_refused_with_a_message_in_bounded_memory)
{
    const std::string part = "partition 2 (boot.img)";
    const std::string whole = part + " holds an Android boot image that can't be whole: ";
    const std::string gzip = part + ": its gzip at byte 0 of the ramdisk: ";
    const std::string name_past = "entry 1, at byte 0, has a namesize of 4294967295, past the bound of 4097";
    const std::vector<rd_hostile> cases = {
        {"kernel_size_past_32_bits_when_rounded", nullptr, [] { return rd_boot_field(0, 8, 0xffffffff); },
         "kernel",
         whole + "its parts need 4294971392 bytes (the header, kernel 4294967295, ramdisk 100, in 2048-byte "
                 "pages), "
                 "more than the partition's 8192: no boot.img.kernel"},
        {"ramdisk_size_past_32_bits_when_rounded", nullptr, [] { return rd_boot_field(0, 16, 0xffffffff); },
         "ramdisk",
         whole + "its parts need 4294973440 bytes (the header, kernel 3000, ramdisk 4294967295, in 2048-byte "
                 "pages), "
                 "more than the partition's 8192: no boot.img.ramdisk"},
        {"second_size_past_32_bits_when_rounded", nullptr, [] { return rd_boot_field(0, 24, 0xffffffff); },
         "kernel",
         whole + "its parts need 4294975488 bytes (the header, kernel 3000, ramdisk 100, second stage "
                 "4294967295, in "
                 "2048-byte pages), more than the partition's 8192: no boot.img.kernel"},
        {"recovery_dtbo_size_past_32_bits_when_rounded", nullptr,
         [] { return rd_boot_field(1, 1632, 0xffffffff); }, "kernel",
         whole + "its parts need 4294975488 bytes (the header, kernel 3000, ramdisk 100, recovery DTBO "
                 "4294967295, in "
                 "2048-byte pages), more than the partition's 8192: no boot.img.kernel"},
        {"dtb_size_past_32_bits_when_rounded", nullptr, [] { return rd_boot_field(2, 1648, 0xffffffff); },
         "dtb",
         whole + "its parts need 4294975488 bytes (the header, kernel 3000, ramdisk 100, DTB 4294967295, in "
                 "2048-byte pages), more than the partition's 10240: no boot.img.dtb"},
        {"v3_kernel_size_past_32_bits_when_rounded", nullptr, [] { return rd_boot_field(3, 8, 0xffffffff); },
         "kernel",
         whole + "its parts need 4294975488 bytes (the header, kernel 4294967295, ramdisk 100, in 4096-byte "
                 "pages), "
                 "more than the partition's 12288: no boot.img.kernel"},
        {"v3_ramdisk_size_past_32_bits_when_rounded", nullptr,
         [] { return rd_boot_field(3, 12, 0xffffffff); }, "ramdisk/init",
         part +
             ": its parts need 4294975488 bytes (the header, kernel 3000, ramdisk 4294967295, in 4096-byte "
             "pages), more than the partition's 12288"},
        {"page_size_0", nullptr, [] { return rd_boot_field(0, 36, 0); }, "kernel",
         whole + "a page size of 0 bytes, which mkbootimg never writes: no boot.img.kernel"},
        {"page_size_2_gib", nullptr, [] { return rd_boot_field(0, 36, 0x80000000); }, "kernel",
         whole + "a page size of 2147483648 bytes, which mkbootimg never writes: no boot.img.kernel"},
        {"name_size_of_4_gib_in_a_plain_archive", nullptr,
         [] {
             return rd_boot_with(rd_bytes(rd_newc("init", 3, 0100644, 0xffffffff) + "abc" + rd_trailer()));
         },
         "ramdisk/init", part + ": its archive at byte 0 of the ramdisk: " + name_past},
        {"name_size_of_4_gib_in_a_gzip_archive", nullptr,
         [] { return rd_boot_with(rd_gzip(rd_newc("init", 3, 0100644, 0xffffffff) + "abc" + rd_trailer())); },
         "ramdisk/init", gzip + name_past},
        {"file_size_of_4_gib_in_an_archive_of_3_bytes", nullptr,
         [] { return rd_boot_with(rd_gzip(rd_newc("init", 0xffffffff) + "abc")); }, "ramdisk/init",
         gzip + "the archive ends at byte 119, inside entry 1 (init)'s data"},
        {"gzip_of_2_gib_of_zeros", nullptr, [] { return rd_boot_with(rd_zeros_archive()); }, "ramdisk/init",
         gzip + "the ramdisk expands to more than 1 GiB"},
        {"a_million_empty_entries", nullptr, [] { return rd_boot_with(rd_crowded_archive()); },
         "ramdisk/init", gzip + "more than 1000000 entries: another begins at byte 112000000"},
        {"gzip_stream_cut_short", nullptr,
         [] {
             bytes g = rd_gzip(rd_small_archive());
             g.resize(g.size() / 2);
             return rd_boot_with(g);
         },
         "ramdisk/init", gzip + "the gzip stream ends before its end"},
        {"lz4_stream_cut_short", "lz4", [] { return rd_boot_with(rd_cut_by("lz4 -q -l -12 -c")); },
         "ramdisk/init",
         part + ": its lz4 (legacy) at byte 0 of the ramdisk: the lz4 (legacy) stream ends before its end (a "
                "block "
                "of 40233 bytes with 20112 left)"},
        {"xz_stream_cut_short", "xz", [] { return rd_boot_with(rd_cut_by("xz --check=crc32 -c")); },
         "ramdisk/init", part + ": its xz at byte 0 of the ramdisk: the xz stream ends before its end"},
    };
    for (const rd_hostile& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tool && find_system_tool(c.tool).empty()) {
            std::cout << "skipping " << c.what << ": " << c.tool << " is missing\n";
            continue;
        }
        sandbox box;
        box.place_image([&] {
            image_builder img = image_builder::standard();
            img.parts[1] = c.boot();
            return img;
        });
        rd_store(box.dir / "new", "a new file\n");
        const std::string name = std::string("boot.img.") + c.layer;
        // Side by side: the ramdisks that expand far take a few seconds each.
        const rd_started catting = rd_start(box, "cat", "tarnifex-cat", {"fw.bin", name});
        const rd_started packing =
            rd_start(box, "pack", "tarnifex-pack", {"--like", "fw.bin", "new.bin", name + "=new"});
        const rd_measured cat = rd_finish(catting);
        const rd_measured pack = rd_finish(packing);

        EXPECT_EQ(cat.status, 2);
        EXPECT_EQ(cat.out, "");
        EXPECT_EQ(cat.err, "tarnifex-cat: " + c.says + "\n");
        // A usage error: the packer's usage follows.
        EXPECT_EQ(pack.status, 64);
        EXPECT_EQ(pack.out, "");
        EXPECT_EQ(pack.err.substr(0, pack.err.find('\n') + 1), "tarnifex-pack: " + c.says + "\n");
        EXPECT_EQ(box.names(), (std::vector<std::string>{"fw.bin", "new"}));
        if (rd_sanitized || cat.kib < 0)
            continue;
        EXPECT_LT(cat.kib, rd_bound_kib);
        EXPECT_LT(pack.kib, rd_bound_kib);
    }
}

// An entry of a file of `nlink` links as inode `ino`, with its data and padding.
std::string rd_link(const std::string& name, std::uint32_t ino, std::uint32_t nlink, const std::string& data)
{
    const std::uint32_t fields[13] = {ino,
                                      0100644,
                                      0,
                                      0,
                                      nlink,
                                      0,
                                      static_cast<std::uint32_t>(data.size()),
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<std::uint32_t>(name.size() + 1),
                                      0};
    std::string h = "070701";
    for (const std::uint32_t f : fields)
        h += rd_hex8(f);
    h += name + '\0';
    return h + std::string((4 - h.size() % 4) % 4, '\0') + data + rd_pad(data.size());
}

TEST(ramdisk, a_hard_link_without_data_takes_new_data_on_the_link_of_its_archive_that_holds_it)
{
    struct link_case {
        const char* what;
        std::string archives;
        // The entries' data afterwards, in order (the trailers' left out).
        std::vector<std::string> data;
    };
    const std::string trailer = rd_trailer();
    const std::vector<link_case> cases = {
        {"data_on_the_last_link", rd_link("a", 7, 2, "") + rd_link("b", 7, 2, "old") + trailer, {"", "new"}},
        // The next archive numbers its inodes afresh: its 7 is another file.
        {"an_empty_file_then_an_archive_that_reuses_its_inode",
         rd_link("a", 7, 2, "") + rd_link("b", 7, 2, "") + trailer + rd_link("c", 7, 2, "other") + trailer,
         {"", "new", "other"}},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox box;
        const bytes gz = rd_gzip(c.archives);
        write_file(box.dir / "ramdisk", gz);
        rd_store(box.dir / "new", "new");
        const int fd = open((box.dir / "ramdisk").c_str(), O_RDONLY | O_CLOEXEC);
        const int file = open((box.dir / "new").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(file, 0);
        rd_sink sink;
        const ramdisk_rewritten w = rewrite_ramdisk({fd, 0, static_cast<std::int64_t>(gz.size())},
                                                    {{"a", file, 3, 0100600}}, sink.out());
        close(file);
        close(fd);
        ASSERT_TRUE(w.ok) << w.why;
        EXPECT_TRUE(w.changed);
        rd_store(box.dir / "new.gz", sink.bytes);
        const auto [ok, said] = rd_shell(box, "gzip -dc <new.gz >new.cpio");
        ASSERT_TRUE(ok) << said;
        const rd_archives now = rd_entries_of(rd_read(box.dir / "new.cpio"));
        ASSERT_EQ(now.why, "");
        std::vector<std::string> data;
        for (const rd_entry& x : now.entries)
            if (!x.e.is_trailer())
                data.push_back(x.data);
        EXPECT_EQ(data, c.data);
        // The toolkit reads the new data under both names of the file.
        const int again = open((box.dir / "new.gz").c_str(), O_RDONLY | O_CLOEXEC);
        const part_bytes r{again, 0, static_cast<std::int64_t>(sink.bytes.size())};
        for (const char* name : {"a", "b"}) {
            std::string why;
            const std::unique_ptr<view> v = open_ramdisk_file(r, name, {0, r.held}, why);
            ASSERT_NE(v, nullptr) << why;
            EXPECT_EQ(rd_view_bytes(*v), "new") << name;
        }
        close(again);
    }
}

} // namespace
