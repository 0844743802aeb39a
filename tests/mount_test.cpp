// mount_test.cpp - tarnifex-mount: the folder, its bytes, read-only and -w, hostile images, unmounting
#include "image_builder.h"
#include "model.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why no mount can be made here; empty where one can.
std::string why_no_mount()
{
    if (emulated())
        return "the emulator (qemu-user) passes no FUSE mount through";
    const int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0)
        return std::string("/dev/fuse: ") + std::strerror(errno);
    close(fd);
    if (find_system_tool("fusermount3").empty() && geteuid() != 0)
        return "fusermount3 (fuse3) is missing";
    return "";
}

run_options mounting()
{
    run_options o;
    o.tool = "tarnifex-mount";
    return o;
}

// A mount of the image at fw.bin in the box, on the folder m beside it,
// unmounted at the end of the test.
struct mount_point {
    const sandbox& box;
    fs::path dir;
    run_result result;
    explicit mount_point(const sandbox& b, const std::vector<std::string>& options = {},
                         const std::string& image = "fw.bin")
        : box(b), dir(b.dir.parent_path() / "m")
    {
        fs::create_directories(dir);
        std::vector<std::string> args = options;
        args.push_back(image);
        args.push_back(dir.string());
        result = box.run(args, mounting());
    }
    ~mount_point() { unmount(); }
    void unmount() const
    {
        const std::string tool = find_system_tool("fusermount3");
        const std::vector<std::string> args =
            tool.empty() ? std::vector<std::string>{find_system_tool("umount"), dir.string()}
                         : std::vector<std::string>{tool, "-u", "-q", dir.string()};
        run_tool(args, box.logs / "unmount");
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(dir))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }
};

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
    EXPECT_EQ(text("/proc/self/mounts").find(dir.string()), std::string::npos);
}

// Statuses: no header (the listing's words), a mount point that is missing,
// and a command line that makes no sense; nothing is mounted.
TEST(mount, says_why_it_does_not_mount)
{
    sandbox box;
    image_builder::standard().with_magic("WUX").write((box.dir / "bad.bin").string());
    image_builder::standard().write((box.dir / "fw.bin").string());
    const std::string usage = "usage: tarnifex-mount [-w] [-f] [-o OPTIONS] IMAGE MOUNTPOINT\n";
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
    };
    for (const case_& c : cases) {
        const run_result r = box.run(c.args, mounting());
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(box.run({"--version"}, mounting()).out.rfind("tarnifex-mount ", 0), 0u);
}

} // namespace
