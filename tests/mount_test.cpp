// mount_test.cpp - tarnifex-mount: the folder, its bytes, read-only and -w, hostile images, unmounting
#include "image_builder.h"
#include "model.h"
#include "mount_point.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The errno of opening a file of the mount for writing (0: it opened).
int open_for_writing(const fs::path& p, int flags = 0)
{
    const int fd = open(p.c_str(), O_WRONLY | flags);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

bytes catted(const sandbox& box, const std::string& image, const std::string& part)
{
    run_options o;
    o.tool = "tarnifex-cat";
    o.stdout_pipe = true;
    const run_result r = box.run({image, part}, o);
    return bytes(r.out.begin(), r.out.end());
}

// A file of procfs, whose size says 0 whatever it holds.
std::string proc_text(const fs::path& p)
{
    std::ifstream in(p);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string mount_table() { return proc_text("/proc/self/mountinfo"); }

bool mounted_at(const fs::path& dir)
{
    return mount_table().find(" " + dir.string() + " ") != std::string::npos;
}

TEST(mount, shows_each_partition_as_tarnifex_cat_writes_it)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[3] = pattern(300000, 3);
    img.write((box.dir / "fw.bin").string());
    const mount_point m(box);
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    EXPECT_EQ(m.result.err, "");
    const std::vector<std::string> names = {"boot.img",   "cache.bin",    "mbr-xboot.bin", "recovery.img",
                                            "system.img", "userdata.img", "vfat.bin"};
    EXPECT_EQ(m.names(), names);
    struct stat image;
    ASSERT_EQ(stat((box.dir / "fw.bin").c_str(), &image), 0);
    for (const std::string& name : names) {
        EXPECT_TRUE(slurp(m / name) == catted(box, "fw.bin", name)) << name;
        struct stat st;
        ASSERT_EQ(stat((m / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, image.st_mtim.tv_sec) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
        // Read-only: no write, truncation, creation, removal or rename.
        EXPECT_EQ(open_for_writing(m / name), EROFS) << name;
    }
    EXPECT_EQ(truncate((m / "boot.img").c_str(), 0), -1);
    EXPECT_EQ(errno, EROFS);
    const int created = open((m / "new").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(created, -1);
    EXPECT_EQ(errno, EROFS);
    if (created >= 0)
        close(created);
    EXPECT_EQ(unlink((m / "boot.img").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(rename((m / "boot.img").c_str(), (m / "b").c_str()), -1);
    EXPECT_EQ(errno, EROFS);

    // A numbered image in a folder: its outputs' names without the folder.
    fs::create_directory(box.dir / "dl");
    image_builder::sized({700, 3000, 0}).write((box.dir / "dl/three.bin").string());
    m.unmount();
    const mount_point numbered(box, {}, "dl/three.bin");
    ASSERT_EQ(numbered.result.status, 0) << numbered.result.err;
    EXPECT_EQ(numbered.names(), (std::vector<std::string>{"three.bin.1", "three.bin.2", "three.bin.3"}));
    EXPECT_TRUE(slurp(numbered / "three.bin.2") == catted(box, "dl/three.bin", "2"));
}

// With -w, writes land inside the partition's bytes and nowhere else; a
// partition the image holds only in part, or that overlaps the header or
// another, stays read-only, as does the expanded form of a sparse one.
TEST(mount, writes_land_inside_their_partition_only)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    // Partition 1 starts inside the header; 2 and 3 are sound; 4 is cut short.
    image_builder img = image_builder::sized({3000, 5000, 4000, 2000}).with_offset(0, 1000).cut(10);
    img.write((box.dir / "fw.bin").string());
    const bytes before = slurp(box.dir / "fw.bin");
    {
        const mount_point m(box, {"-w"});
        ASSERT_EQ(m.result.status, 0) << m.result.err;
        EXPECT_EQ(open_for_writing(m / "fw.bin.1"), EROFS);
        EXPECT_EQ(open_for_writing(m / "fw.bin.4"), EROFS);
        const int fd = open((m / "fw.bin.2").c_str(), O_WRONLY);
        if (fd < 0)
            FAIL() << "fw.bin.2 does not open for writing: " << std::strerror(errno);
        EXPECT_EQ(pwrite(fd, "CHANGED", 7, 100), 7);
        // The partition's size stays: not a byte past its end, no truncation.
        EXPECT_EQ(pwrite(fd, "X", 1, 5000), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(ftruncate(fd, 100), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        EXPECT_EQ(open_for_writing(m / "fw.bin.3", O_TRUNC), EPERM);
    }
    bytes after = before;
    const std::size_t at = static_cast<std::size_t>(img.start(1)) + 100;
    std::copy_n("CHANGED", 7, after.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_TRUE(slurp(box.dir / "fw.bin") == after);
}

// Hostile images mount and show what the other commands show, never a byte
// from outside a partition; a sparse partition whose table doesn't add up
// gets no expanded file and one line saying why.
TEST(mount, hostile_images_show_what_the_other_commands_show)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct hostile {
        const char* what;
        image_builder img;
    };
    // A sparse header that claims 8 blocks of 4 KiB and holds none.
    bytes sparse = {0x3a, 0xff, 0x26, 0xed, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10,
                    0,    0,    8,    0,    0, 0, 0, 0, 0,  0, 0,  0, 0, 0};
    image_builder with_sparse = image_builder::sized({100, 100});
    with_sparse.parts[1] = sparse;
    const std::vector<hostile> cases = {
        {"negative size", image_builder::sized({3000, 2000, 3000}).with_offset(2, 1928 + 3000 - 1536)},
        {"past the end",
         image_builder::sized({3000, 1000}).with_offset(1, 50'000'000).with_total(100'000'000)},
        {"inside the header", image_builder::sized({3000}).with_offset(0, 1000)},
        {"sparse table that does not add up", with_sparse},
    };
    for (const hostile& h : cases) {
        sandbox box;
        h.img.write((box.dir / "fw.bin").string());
        const mount_point m(box, {"-w"});
        ASSERT_EQ(m.result.status, 0) << h.what << ": " << m.result.err;
        const std::uint32_t count = model_u32(h.img.build(), 4);
        ASSERT_EQ(m.names().size(), count) << h.what;
        for (std::uint32_t i = 0; i < count; i++) {
            const std::string name = "fw.bin." + std::to_string(i + 1);
            EXPECT_TRUE(slurp(m / name) == catted(box, "fw.bin", name)) << h.what << " " << name;
        }
        if (std::string(h.what).rfind("sparse", 0) == 0) {
            EXPECT_EQ(
                m.result.err,
                "tarnifex-mount: partition 2 (fw.bin.2) is an Android sparse image whose chunk table does "
                "not add up (the chunks hold 0 blocks, not the header's 8): no fw.bin.2.raw\n");
        }
    }
}

// In the foreground, SIGTERM unmounts and ends the run with status 0.
TEST(mount, a_foreground_mount_ends_cleanly_on_sigterm)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    const fs::path dir = box.dir.parent_path() / "m";
    fs::create_directory(dir);
    const auto r = box.start({"-f", "fw.bin", dir.string()}, mounting());
    bool mounted = false;
    for (int waited = 0; waited < 500 && !mounted; waited++) {
        mounted = fs::exists(dir / "boot.img");
        if (!mounted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(mounted);
    kill(r.pid, SIGTERM);
    EXPECT_EQ(sandbox::finish(r).status, 0);
    EXPECT_FALSE(fs::exists(dir / "boot.img"));
    EXPECT_FALSE(mounted_at(dir));
}

// Statuses: no header (the listing's words), a mount point that is missing,
// and a command line that makes no sense; nothing is mounted.
TEST(mount, says_why_it_does_not_mount)
{
    sandbox box;
    image_builder::standard().with_magic("WUX").write((box.dir / "bad.bin").string());
    image_builder::standard().write((box.dir / "fw.bin").string());
    const std::string usage = "usage: tarnifex-mount [-w] [-f] [-d] [-s] [-o OPTIONS] IMAGE MOUNTPOINT\n";
    struct case_ {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<case_> cases = {
        {{"nothing.bin", "m"}, 2, "tarnifex-mount: nothing.bin: No such file or directory\n"},
        {{"bad.bin", "m"}, 2, "tarnifex-mount: bad.bin: not an image: it does not begin with \"WUG\"\n"},
        {{"fw.bin", "nowhere"},
         1,
         "tarnifex-mount: nowhere: No such file or directory: make the folder first (mkdir nowhere)\n"},
        {{"fw.bin"}, 64, usage},
        {{"-x", "fw.bin", "m"}, 64, usage},
        {{"fw.bin", "m", "-x"}, 64, usage},
        {{"fw.bin", "m", "-o"}, 64, usage},
    };
    for (const case_& c : cases) {
        const run_result r = box.run(c.args, mounting());
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(box.run({"--version"}, mounting()).out.rfind("tarnifex-mount ", 0), 0u);
    for (const char* asked : {"--help", "-h"}) {
        const run_result help = box.run({asked}, mounting());
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_EQ(help.out.rfind(usage, 0), 0u) << asked;
        EXPECT_NE(help.out.find("Exit status: 0 mounted"), std::string::npos) << asked;
    }
}

// A foreground mount of an image of the box at the folder m beside it (or
// `dir`), from the box's folder; its daemon's pid is the run's. Unmounted and
// ended at the end of the test.
struct foreground {
    const sandbox& box;
    fs::path dir;
    sandbox::running run;
    bool mounted = false;
    foreground(const sandbox& b, std::vector<std::string> args, const std::string& shown, fs::path at = {})
        : box(b), dir(at.empty() ? b.dir.parent_path() / "m" : std::move(at))
    {
        fs::create_directories(dir);
        args.insert(args.begin(), "-f");
        args.push_back(dir.string());
        run = box.start(args, mounting());
        for (int waited = 0; waited < 1000 && !mounted; waited++) {
            mounted = fs::exists(dir / shown);
            if (!mounted)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~foreground() { end(); }
    /// The daemon's peak resident memory, in KiB; -1 where it has ended.
    long peak_kib() const
    {
        std::ifstream in("/proc/" + std::to_string(run.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
    run_result end()
    {
        if (run.pid < 0)
            return {};
        kill(run.pid, SIGTERM);
        run_result r = sandbox::finish(run);
        run.pid = -1;
        return r;
    }
};

// The mount's memory whatever the image holds; the sanitizers' shadow memory
// and quarantine come on top.
#ifdef TARNIFEX_SANITIZED
constexpr long mount_bound_kib = 2 * (64 << 10);
#else
constexpr long mount_bound_kib = 64 << 10;
#endif

// Hostile chunk tables, each the partition of an image of its own, against
// simg2img's verdict and bytes: the expanded file exists exactly where
// simg2img succeeds, holds its bytes, and the daemon lives on in bounded
// memory, also with one table behind 239 partitions.
TEST(mount, hostile_chunk_tables_expand_as_simg2img_does)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string simg2img = find_system_tool("simg2img");
    if (simg2img.empty())
        GTEST_SKIP() << "simg2img (android-sdk-libsparse-utils) is missing";
    struct table_case {
        const char* what;
        std::function<sparse_builder()> make;
        // simg2img takes some 11 s for 300000 chunks, writing each alone:
        // that table is held to the model of libsparse's expansion instead.
        bool ask_simg2img = true;
    };
    const auto many = [] {
        // More chunks than any fixed limit once stood at: raw and
        // don't-care blocks in turn, as img2simg writes a file of holes.
        sparse_builder s;
        s.block = 4;
        for (int k = 0; k < 150000; k++)
            s.raw(1, static_cast<unsigned>(k)).hole(1);
        return s;
    };
    const std::vector<table_case> cases = {
        {"blocks of 3 GiB and counts whose product overflows",
         [] {
             sparse_builder s;
             s.block = 0xc0000000;
             s.chunk(0xcac3, 0xaaaaaaab, 12, {}).chunk(0xcac3, 0x55555555, 12, {});
             s.blocks_claimed = 0;
             return s;
         }},
        {"a chunk of 2^31 blocks",
         [] {
             sparse_builder s;
             s.block = 4096;
             s.chunk(0xcac3, 0x80000000, 12, {});
             s.blocks_claimed = 0x80000000;
             return s;
         }},
        {"a chunk of 2^31 - 1 blocks",
         [] {
             sparse_builder s;
             s.block = 4096;
             s.raw(1, 3).chunk(0xcac3, 0x7fffffff, 12, {});
             s.blocks_claimed = 0x80000000;
             return s;
         }},
        {"blocks of 6 bytes",
         [] {
             sparse_builder s;
             s.block = 6;
             s.raw(3, 1).fill(5, 0x04030201).hole(2).raw(1, 2);
             return s;
         }},
        {"a checksum with a block count",
         [] {
             sparse_builder s;
             s.raw(2, 1).crc(3).fill(2, 7);
             return s;
         }},
        {"300000 chunks", many, false},
    };
    for (const table_case& c : cases) {
        sandbox box;
        const sparse_builder s = c.make();
        image_builder img = image_builder::sized({1000, 1000});
        img.parts[1] = s.build();
        img.write((box.dir / "fw.bin").string());
        std::ofstream(box.dir / "t.simg", std::ios::binary)
            .write(reinterpret_cast<const char*>(img.parts[1].data()),
                   static_cast<std::streamsize>(img.parts[1].size()));
        bool took = true;
        if (c.ask_simg2img)
            took = run_tool({simg2img, (box.dir / "t.simg").string(), (box.dir / "t.raw").string()},
                            box.logs / "s")
                       .first;
        else
            std::ofstream(box.dir / "t.raw", std::ios::binary)
                .write(reinterpret_cast<const char*>(s.expanded.data()),
                       static_cast<std::streamsize>(s.expanded.size()));
        foreground m(box, {"fw.bin"}, "fw.bin.2");
        ASSERT_TRUE(m.mounted) << c.what;
        EXPECT_EQ(fs::exists(m.dir / "fw.bin.2.raw"), took) << c.what;
        if (took) {
            EXPECT_EQ(fs::file_size(m.dir / "fw.bin.2.raw"), fs::file_size(box.dir / "t.raw")) << c.what;
            if (fs::file_size(box.dir / "t.raw") < (64u << 20)) {
                EXPECT_TRUE(slurp(m.dir / "fw.bin.2.raw") == slurp(box.dir / "t.raw")) << c.what;
            }
        }
        // Still serving, in bounded memory.
        EXPECT_TRUE(slurp(m.dir / "fw.bin.1") == img.parts[0]) << c.what;
        EXPECT_LT(m.peak_kib(), mount_bound_kib) << c.what;
        EXPECT_EQ(m.end().status, 0) << c.what;
    }

    // 239 partitions behind one table, every other one with a negative size.
    sandbox box;
    const bytes table = many().build();
    image_builder img = image_builder::sized({1000, 0});
    img.parts[0] = table;
    img.with_count(477);
    for (std::uint32_t i = 0; i < 477; i++)
        img.with_offset(i, static_cast<std::uint32_t>(img.start(i % 2)));
    img.with_total(static_cast<std::uint32_t>(img.start(1)));
    img.write((box.dir / "fw.bin").string());
    foreground m(box, {"fw.bin"}, "fw.bin.477.raw");
    ASSERT_TRUE(m.mounted);
    EXPECT_TRUE(slurp(m.dir / "fw.bin.1.raw") == many().expanded);
    EXPECT_TRUE(slurp(m.dir / "fw.bin.239.raw") == many().expanded);
    EXPECT_LT(m.peak_kib(), mount_bound_kib);
}

// The image's name is no option, whatever it holds; with allow_other the
// files are no more open to others than the image.
TEST(mount, the_image_decides_nothing_about_the_mount)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const std::string name : {"fw,allow_other", "fw,v2.bin", "fw\\,x"}) {
        sandbox box;
        image_builder::standard().write((box.dir / name).string());
        foreground m(box, {name}, "boot.img");
        ASSERT_TRUE(m.mounted) << name << ": " << text(box.logs / "err");
        // The mount's own options, last on its line.
        std::string line;
        for (std::istringstream in(mount_table()); std::getline(in, line);)
            if (line.find(" " + m.dir.string() + " ") != std::string::npos)
                break;
        EXPECT_EQ(line.substr(line.rfind(' ')).find("allow_other"), std::string::npos) << line;
        struct stat st;
        ASSERT_EQ(stat((m.dir / "boot.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << name;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "an image of another owner needs root";
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    ASSERT_EQ(chown((box.dir / "fw.bin").c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod((box.dir / "fw.bin").c_str(), 0640), 0);
    foreground m(box, {"-o", "allow_other", "fw.bin"}, "boot.img");
    ASSERT_TRUE(m.mounted);
    struct stat st;
    ASSERT_EQ(stat((m.dir / "boot.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    ASSERT_EQ(stat(m.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0550u);
}

// The mount point: relative, it still unmounts on SIGTERM, in the
// foreground and from the background; not empty, or a mount point already,
// it is refused unless -o nonempty; a second -w mount of one image is too.
TEST(mount, mount_points_and_images_in_use)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    fs::create_directory(box.dir / "m");
    {
        const auto r = box.start({"-f", "fw.bin", "m"}, mounting());
        for (int waited = 0; waited < 500 && !fs::exists(box.dir / "m/boot.img"); waited++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(box.dir / "m/boot.img"));
        kill(r.pid, SIGTERM);
        EXPECT_EQ(sandbox::finish(r).status, 0);
        EXPECT_FALSE(mounted_at(box.dir / "m"));
    }
    // In the background: the daemon found by its command line.
    ASSERT_EQ(box.run({"fw.bin", "m"}, mounting()).status, 0);
    ASSERT_TRUE(mounted_at(box.dir / "m"));
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || !fs::exists(e.path() / "cmdline"))
            continue;
        std::string cmd = proc_text(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find("tarnifex-mount fw.bin m") != std::string::npos)
            kill(std::stoi(pid), SIGTERM);
    }
    for (int waited = 0; waited < 500 && mounted_at(box.dir / "m"); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(mounted_at(box.dir / "m"));
    EXPECT_FALSE(fs::exists(box.dir / "m/boot.img"));

    std::ofstream(box.dir / "m/kept") << "kept";
    const std::string full = fs::canonical(box.dir / "m").string();
    run_result r = box.run({"fw.bin", "m"}, mounting());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tarnifex-mount: " + full +
                  ": not empty: mount on an empty folder (or give -o nonempty to hide what it holds)\n");
    {
        foreground m(box, {"-o", "nonempty", "fw.bin"}, "boot.img", box.dir / "m");
        EXPECT_TRUE(m.mounted);
        r = box.run({"fw.bin", "m"}, mounting());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tarnifex-mount: " + full +
                             ": already a mount point: unmount it first (fusermount3 -u " + full +
                             "), or mount elsewhere\n");
    }
    EXPECT_EQ(text(box.dir / "m/kept"), "kept");

    fs::remove(box.dir / "m/kept");
    fs::create_directory(box.dir / "n");
    foreground first(box, {"-w", "fw.bin"}, "boot.img", box.dir / "n");
    ASSERT_TRUE(first.mounted);
    for (const std::vector<std::string>& again :
         {std::vector<std::string>{"-w", "fw.bin", "m"}, std::vector<std::string>{"fw.bin", "m"}}) {
        r = box.run(again, mounting());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "tarnifex-mount: fw.bin: in use by another tarnifex-mount, and a mount with -w shares its "
                  "image with none: unmount the other first\n");
        EXPECT_FALSE(mounted_at(box.dir / "m"));
    }
}

// Under -w, an expanded file follows what is written into its partition:
// a new table shows at once, one that doesn't add up takes the file away.
// Its blocks are those its data chunks stand for.
TEST(mount, an_expanded_file_follows_writes_into_its_partition)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    sparse_builder before;
    before.block = 4096;
    before.raw(2, 1).hole(30).fill(4, 0x01020304).hole(60);
    sparse_builder after;
    after.block = 4096;
    after.fill(3, 0xfefefefe).raw(1, 7).hole(10);
    image_builder img = image_builder::standard();
    img.parts[3] = before.build();
    img.write((box.dir / "fw.bin").string());
    foreground m(box, {"-w", "fw.bin"}, "system.img.raw");
    ASSERT_TRUE(m.mounted);
    struct stat st;
    ASSERT_EQ(stat((m.dir / "system.img.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 96 * 4096);
    EXPECT_EQ(st.st_blocks, 6 * 8);
    EXPECT_TRUE(slurp(m.dir / "system.img.raw") == before.expanded);
    EXPECT_EQ(open_for_writing(m.dir / "system.img.raw"), EROFS);

    const bytes table = after.build();
    int fd = open((m.dir / "system.img").c_str(), O_WRONLY);
    if (fd < 0)
        FAIL() << "system.img does not open for writing: " << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, table.data(), table.size(), 0), static_cast<ssize_t>(table.size()));
    close(fd);
    EXPECT_EQ(fs::file_size(m.dir / "system.img.raw"), after.expanded.size());
    EXPECT_TRUE(slurp(m.dir / "system.img.raw") == after.expanded);

    fd = open((m.dir / "system.img").c_str(), O_WRONLY);
    if (fd < 0)
        FAIL() << "system.img does not open for writing: " << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, "\0\0\0\0", 4, 0), 4);
    close(fd);
    EXPECT_FALSE(fs::exists(m.dir / "system.img.raw"));
    EXPECT_EQ(m.end().status, 0);
}

// Tables too long to read as it mounts (a million chunks and more) are read
// when first used: the mount says nothing of them, and shows them as the
// others; one that does not add up is then no file.
TEST(mount, long_tables_are_read_when_first_used)
{
    const std::string why = why_no_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    sandbox box;
    sparse_builder good;
    for (int k = 0; k < 530'000; k++)
        good.hole(1).fill(1, 0x01020304);
    good.raw(3, 5);
    sparse_builder bad = good;
    bad.blocks_claimed = 7;
    image_builder img = image_builder::standard();
    img.parts[3] = good.build();
    img.parts[4] = bad.build();
    img.write((box.dir / "fw.bin").string());
    foreground m(box, {"fw.bin"}, "system.img");
    ASSERT_TRUE(m.mounted);
    const std::vector<std::string> names = [&] {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(m.dir))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }();
    EXPECT_NE(std::find(names.begin(), names.end(), "system.img.raw"), names.end());
    struct stat st;
    ASSERT_EQ(stat((m.dir / "system.img.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(good.expanded.size()));
    EXPECT_EQ(st.st_blocks, ((530'000 + 3) * 16 + 511) / 512);
    const int fd = open((m.dir / "system.img.raw").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bytes end(100);
    const auto at = static_cast<off_t>(good.expanded.size() - end.size());
    EXPECT_EQ(pread(fd, end.data(), end.size(), at), 100);
    EXPECT_TRUE(end == bytes(good.expanded.end() - 100, good.expanded.end()));
    // The last hole is the block before the last fill; after that fill
    // and the raw chunk, the end.
    const auto size = static_cast<off_t>(good.expanded.size());
    EXPECT_EQ(lseek(fd, size - 70, SEEK_DATA), size - 64);
    EXPECT_EQ(lseek(fd, size - 60, SEEK_HOLE), size);
    close(fd);
    EXPECT_NE(stat((m.dir / "userdata.img.raw").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    const run_result r = m.end();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
