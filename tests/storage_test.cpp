// storage_test.cpp - the image itself, however it is reached: never a command's standard output or error
#include "image_builder.h"
#include "printable.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The standard image, its last partition grown so that a loop device, which
// takes whole sectors, holds all of it; or grown to `size` exactly.
image_builder sector_image(std::size_t size = 0)
{
    image_builder img = image_builder::standard();
    const std::size_t length = img.build().size();
    img.parts[6].resize(img.parts[6].size() + (size ? size - length : 511 - (length + 511) % 512));
    return img;
}

// Every byte a file or a device holds.
bytes bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stream_run {
    int status = -1;
    /// What the command wrote on the stream that was not redirected.
    std::string log;
};

// A command run in the work folder (or cwd below it) with one standard
// stream (1 or 2) opened on target, appended to or, as > does to a device,
// written from its start; the other stream goes to a log.
stream_run run_into(const sandbox& box, const std::string& tool, const std::vector<std::string>& args,
                    int stream, const std::string& target, bool append, const std::string& cwd = ".")
{
    const std::string bin = tool_path(tool);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const fs::path log = box.logs / "stream";
    const fs::path dir = box.dir / cwd;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, stream, target.c_str(), O_WRONLY | (append ? O_APPEND : 0), 0);
    posix_spawn_file_actions_addopen(&fa, 3 - stream, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int ws = 0;
    stream_run r;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &ws, 0) == pid)
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    posix_spawn_file_actions_destroy(&fa);
    r.log = fs::exists(log) ? text(log) : "";
    return r;
}

// A row's stage: the image, where the standard output goes, and the loop
// devices, mounts and namespaces set up for it, undone last first; or why
// this system can't set them up.
struct scene {
    const sandbox& box;
    std::string image, target;
    bool append = false;
    std::string skip;
    std::vector<std::string> loops;

    explicit scene(const sandbox& b) : box(b) {}
    scene(const scene&) = delete;
    scene& operator=(const scene&) = delete;
    ~scene()
    {
        while (!changes.empty())
            changes.pop_back();
    }

    /// A system tool's path; empty, with the row skipped, where it is missing.
    std::string tool(const std::string& name)
    {
        std::string path = find_system_tool(name);
        if (path.empty() && skip.empty())
            skip = name + " is missing";
        return path;
    }

    /// Runs a tool as a change undone at the end with `undo`, in which "OUT"
    /// stands for the first line the tool printed; that line, or empty with
    /// the row skipped.
    std::string change(const std::vector<std::string>& args, std::vector<std::string> undo)
    {
        if (geteuid() != 0 && skip.empty())
            skip = "loop devices, mounts and namespaces need root";
        if (!skip.empty())
            return "";
        auto c =
            std::make_unique<system_change>(args, box.logs / ("change" + std::to_string(changes.size())));
        if (!c->ok) {
            skip = fs::path(args[0]).filename().string() + " failed here: " + c->out;
            return "";
        }
        for (std::string& a : undo)
            a = a == "OUT" ? c->out : a;
        c->undo_with(undo);
        changes.push_back(std::move(c));
        return changes.back()->out;
    }

    /// A loop device over file (in the work folder, or a device), with
    /// losetup's options, detached at the end.
    std::string loop(const std::string& file, const std::vector<std::string>& options = {})
    {
        const std::string losetup = tool("losetup");
        std::vector<std::string> args = {losetup, "--find", "--show"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back((box.dir / file).string());
        std::string dev = change(args, {losetup, "--detach", "OUT"});
        loops.push_back(dev);
        return dev;
    }

    /// Writes through the loop devices, top first, into the files below them,
    /// so that what a run wrote shows in the image's bytes.
    void settle() const
    {
        for (auto dev = loops.rbegin(); dev != loops.rend(); ++dev) {
            const int fd = open(dev->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            fsync(fd);
            close(fd);
        }
    }

  private:
    std::vector<std::unique_ptr<system_change>> changes;
};

// The image in an overlay's lower folder, and a file of the overlay's own in
// its upper one; folder names that its options escape (a ':', a space). The
// merged folder, or empty with the row skipped.
std::string overlay(scene& s)
{
    const fs::path lower = s.box.dir / "low:er";
    const fs::path upper = s.box.dir / "up per";
    const fs::path merged = s.box.dir / "merged";
    const fs::path work = s.box.dir.parent_path() / "overlay-work";
    for (const fs::path& dir : {lower, upper, merged, work})
        fs::create_directory(dir);
    sector_image().write((lower / "fw.bin").string());
    sector_image().write((upper / "upper.bin").string());
    std::ofstream(lower / "other.bin") << "another file";
    const std::string mount = s.tool("mount");
    const std::string umount = s.tool("umount");
    const std::string options = "lowerdir=" + (s.box.dir / "low\\:er").string() +
                                ",upperdir=" + upper.string() + ",workdir=" + work.string();
    s.change({mount, "-t", "overlay", "overlay", "-o", options, merged.string()}, {umount, merged.string()});
    return s.skip.empty() ? merged.string() : "";
}

// A disk image with an MBR and two partitions, the image at the start of the
// first and filling it, over a loop device that shows its partitions; the
// whole device, and a node of its own for the first partition.
std::pair<std::string, std::string> partitioned(scene& s)
{
    const fs::path disk = s.box.dir / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 4 << 20);
    const std::string sfdisk = s.tool("sfdisk");
    const std::string partx = s.tool("partx");
    if (!s.skip.empty())
        return {};
    const auto [made, why] =
        run_tool({"/bin/sh", "-c", "printf 'label: dos\\n2048,2048\\n4096,2048\\n' | \"$0\" -q \"$1\"",
                  sfdisk, disk.string()},
                 s.box.logs / "sfdisk");
    if (!made) {
        s.skip = "sfdisk failed here: " + why;
        return {};
    }
    const bytes img = sector_image(1 << 20).build();
    std::fstream(disk, std::ios::binary | std::ios::in | std::ios::out)
        .seekp(1 << 20)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    const std::string dev = s.loop(disk.string(), {"--partscan"});
    if (dev.empty())
        return {};
    // The kernel may leave the scan to whoever opens the device next.
    run_tool({partx, "--add", dev}, s.box.logs / "partx");
    const std::string name = fs::path(dev).filename().string();
    std::ifstream sys("/sys/block/" + name + "/" + name + "p1/dev");
    unsigned ma = 0;
    unsigned mi = 0;
    char colon = 0;
    if (!(sys >> ma >> colon >> mi)) {
        s.skip = "the kernel shows no partitions of " + dev;
        return {};
    }
    const fs::path node = s.box.dir / "part1";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(ma, mi)) != 0)
        s.skip = "no device node can be made here";
    return {dev, node.string()};
}

struct storage_case {
    const char* name;
    // Sets the image and the target up, or says why it can't.
    std::function<void(scene&)> stage;
    bool refused;
};

void PrintTo(const storage_case& c, std::ostream* os) { *os << c.name; }

// The image at fw.bin in the work folder.
void plain(const scene& s) { sector_image().write((s.box.dir / "fw.bin").string()); }

// clang-format off
const std::vector<storage_case> storage_cases = {
    {"loop_over_the_image", [](scene& s) { plain(s); s.image = "fw.bin"; s.target = s.loop("fw.bin"); }, true},
    {"loop_at_an_offset", [](scene& s) {
         plain(s); s.image = "fw.bin"; s.target = s.loop("fw.bin", {"--offset", "4096"}); }, true},
    // The image is a partition of a disk: the disk's file and its whole
    // loop device hold it.
    {"partition_onto_the_disk_file", [](scene& s) {
         s.image = partitioned(s).second; s.target = "disk.img"; s.append = true; }, true},
    {"partition_onto_its_whole_loop_device", [](scene& s) {
         std::tie(s.target, s.image) = partitioned(s); }, true},
    {"loop_over_a_loop_over_the_image", [](scene& s) {
         plain(s); s.image = "fw.bin"; s.target = s.loop(s.loop("fw.bin")); }, true},
    {"image_through_a_loop_over_a_loop_onto_the_file", [](scene& s) {
         plain(s); s.image = s.loop(s.loop("fw.bin")); s.target = "fw.bin"; s.append = true; }, true},
    // Set up where the image's folder is mounted elsewhere: the name the
    // kernel shows for the loop's file leads nowhere here.
    {"loop_set_up_in_another_mount_namespace", [](scene& s) {
         plain(s);
         s.image = "fw.bin";
         const fs::path elsewhere = s.box.dir.parent_path() / "elsewhere";
         fs::create_directory(elsewhere);
         const std::string unshare = s.tool("unshare");
         const std::string mount = s.tool("mount");
         const std::string losetup = s.tool("losetup");
         s.target = s.change({unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                              "\"$2\" --bind \"$0\" \"$1\" && exec \"$3\" --find --show \"$1/fw.bin\"",
                              s.box.dir.string(), elsewhere.string(), mount, losetup},
                             {losetup, "--detach", "OUT"});
     }, true},
    {"hard_link_kept_after_the_first_name_is_removed", [](scene& s) {
         sector_image().write((s.box.dir / "first.bin").string());
         s.target = s.loop("first.bin");
         fs::create_hard_link(s.box.dir / "first.bin", s.box.dir / "kept.bin");
         fs::remove(s.box.dir / "first.bin");
         s.image = "kept.bin";
     }, true},
    {"newline_in_the_image_path", [](scene& s) {
         sector_image().write((s.box.dir / "new\nline.bin").string());
         s.image = "new\nline.bin";
         s.target = s.loop(s.image);
     }, true},
    {"stacked_device_over_a_loop_over_the_image", [](scene& s) {
         plain(s);
         s.image = "fw.bin";
         const std::string dev = s.loop("fw.bin");
         const std::string dmsetup = s.tool("dmsetup");
         const std::string name = "tarnifex-test-" + std::to_string(getpid());
         const std::string table = "0 " + std::to_string(fs::file_size(s.box.dir / "fw.bin") / 512) + " linear " + dev + " 0";
         s.change({dmsetup, "create", name, "--table", table}, {dmsetup, "remove", name});
         s.target = "/dev/mapper/" + name;
     }, true},
    {"overlay_merged_file_onto_its_lower_file", [](scene& s) {
         s.image = overlay(s) + "/fw.bin"; s.target = "low:er/fw.bin"; s.append = true; }, true},
    {"overlay_lower_file_onto_its_merged_file", [](scene& s) {
         s.target = overlay(s) + "/fw.bin"; s.image = "low:er/fw.bin"; s.append = true; }, true},
    {"overlay_merged_file_onto_its_upper_file", [](scene& s) {
         s.image = overlay(s) + "/upper.bin"; s.target = "up per/upper.bin"; s.append = true; }, true},
    {"loop_over_another_file", [](scene& s) {
         plain(s); std::ofstream(s.box.dir / "other.bin") << std::string(8192, 'x');
         s.image = "fw.bin"; s.target = s.loop("other.bin"); }, false},
    {"overlay_merged_file_onto_another_lower_file", [](scene& s) {
         s.image = overlay(s) + "/fw.bin"; s.target = "low:er/other.bin"; s.append = true; }, false},
};
// clang-format on

class storage : public testing::TestWithParam<storage_case> {};

// tarnifex-cat IMAGE 2 >TARGET, and tarnifex IMAGE >TARGET: refused, with
// the image's bytes as they were, wherever the target reaches the image's
// storage; allowed, and the partition written there, where it does not.
TEST_P(storage, is_the_image_itself_or_not)
{
    const storage_case& c = GetParam();
    sandbox box;
    scene s(box);
    c.stage(s);
    if (!s.skip.empty())
        GTEST_SKIP() << s.skip;
    ASSERT_FALSE(s.image.empty() || s.target.empty());
    const std::string image = (box.dir / s.image).string();
    const std::string target = (box.dir / s.target).string();
    if (!fs::exists(target))
        GTEST_SKIP() << "no node for " << s.target;
    const bytes before = bytes_of(image);
    const stream_run cat = run_into(box, "tarnifex-cat", {s.image, "2"}, 1, target, s.append);
    const bytes written = bytes_of(target);
    fs::create_directory(box.dir / "unpacked");
    const stream_run unpack = run_into(box, "tarnifex", {image}, 1, target, s.append, "unpacked");
    s.settle();
    EXPECT_TRUE(bytes_of(image) == before);
    if (c.refused) {
        EXPECT_EQ(cat.status, 64);
        EXPECT_EQ(cat.log, "tarnifex-cat: " + printable(s.image) + ": standard output is the image itself\n");
        EXPECT_EQ(unpack.status, 1);
        EXPECT_EQ(unpack.log, "image overwrite error\n");
        return;
    }
    EXPECT_EQ(cat.status, 0) << cat.log;
    EXPECT_EQ(unpack.status, 0) << unpack.log;
    const bytes part = sector_image().parts[1];
    EXPECT_TRUE(std::search(written.begin(), written.end(), part.begin(), part.end()) != written.end());
}

INSTANTIATE_TEST_SUITE_P(table, storage, testing::ValuesIn(storage_cases),
                         [](const testing::TestParamInfo<storage_case>& i) {
                             return std::string(i.param.name);
                         });

struct stream_case {
    const char* name;
    std::string tool;
    std::vector<std::string> args;
    // The file appended to, and through which standard stream.
    std::string target;
    int stream, status;
    std::string err;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

const std::string itself = ": standard output is the image itself\n";

// clang-format off
const std::vector<stream_case> stream_cases = {
    {"unpacker_stdout", "tarnifex", {"fw.bin"}, "fw.bin", 1, 1, "image overwrite error\n"},
    {"unpacker_stderr", "tarnifex", {"fw.bin"}, "fw.bin", 2, 1, ""},
    {"list_stdout", "tarnifex-list", {"fw.bin"}, "fw.bin", 1, 64, "tarnifex-list: fw.bin" + itself},
    {"list_stderr", "tarnifex-list", {"--json", "fw.bin"}, "fw.bin", 2, 64, ""},
    {"cat_stdout", "tarnifex-cat", {"fw.bin", "2"}, "fw.bin", 1, 64, "tarnifex-cat: fw.bin" + itself},
    {"cat_stderr", "tarnifex-cat", {"fw.bin", "2"}, "fw.bin", 2, 64, ""},
    {"pack_stdout_the_original", "tarnifex-pack", {"--like", "fw.bin", "new.bin"}, "fw.bin", 1, 64,
     "tarnifex-pack: standard output is fw.bin, which it reads\n"},
    {"pack_stderr_the_original", "tarnifex-pack", {"--like", "fw.bin", "new.bin"}, "fw.bin", 2, 64, ""},
    {"pack_stdout_a_part_taken_by_name", "tarnifex-pack", {"--like", "fw.bin", "new.bin"}, "boot.img", 1, 64,
     "tarnifex-pack: standard output is boot.img, which it reads\n"},
    {"pack_stdout_a_part", "tarnifex-pack", {"-f", "new.bin", "boot.img", "system.img"}, "system.img", 1, 64,
     "tarnifex-pack: standard output is system.img, which it reads\n"},
    {"pack_stdout_a_replacement", "tarnifex-pack", {"--like", "fw.bin", "new.bin", "2=system.img"}, "system.img",
     1, 64, "tarnifex-pack: standard output is system.img, which it reads\n"},
    // The mount stops before it mounts anything; "m" needs to be no folder.
    {"mount_stdout", "tarnifex-mount", {"-w", "fw.bin", "m"}, "fw.bin", 1, 64, "tarnifex-mount: fw.bin" + itself},
    {"mount_stderr", "tarnifex-mount", {"fw.bin", "m"}, "fw.bin", 2, 64, ""},
    // One part for an original of seven is refused: not into the part.
    {"pack_stderr_a_part_before_a_refusal", "tarnifex-pack", {"--like", "fw.bin", "new.bin", "boot.img"},
     "boot.img", 2, 64, ""},
};
// clang-format on

class streams : public testing::TestWithParam<stream_case> {};

// Standard output into a file the command reads is refused, with one
// message; standard error there, without a word; nothing is written or
// created either way.
TEST_P(streams, into_what_a_command_reads_are_refused)
{
    const stream_case& c = GetParam();
    sandbox box;
    box.place_image(image_builder::standard);
    ASSERT_EQ(box.run({"fw.bin"}).status, 0);
    const auto before = box.files();
    const stream_run r = run_into(box, c.tool, c.args, c.stream, (box.dir / c.target).string(), true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.log, c.err);
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
    EXPECT_EQ(box.files(), before);
}

INSTANTIATE_TEST_SUITE_P(table, streams, testing::ValuesIn(stream_cases),
                         [](const testing::TestParamInfo<stream_case>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
