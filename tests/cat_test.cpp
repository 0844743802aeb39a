// cat_test.cpp - tarnifex-cat: exactly the bytes tarnifex writes, its statuses and refusals
#include "image_builder.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

run_options catting()
{
    run_options o;
    o.tool = "tarnifex-cat";
    return o;
}

// Every partition, by its number and by its name, to a file and to a pipe,
// is byte for byte the file tarnifex writes for it.
TEST(cat, writes_each_partition_as_tarnifex_does)
{
    sandbox box;
    fs::create_directories(box.dir / "dl");
    image_builder standard = image_builder::standard();
    standard.parts[3] = pattern(2 * mib + 5, 3);
    standard.write((box.dir / "fw.bin").string());
    image_builder::sized({700, 0, 3000}).write((box.dir / "dl/three.bin").string());
    run_options unpacking;
    ASSERT_EQ(box.run({"fw.bin"}, unpacking).status, 0);
    ASSERT_EQ(box.run({"dl/three.bin"}, unpacking).status, 0);

    struct image {
        std::string path;
        std::vector<std::string> names;
    };
    const std::vector<image> images = {
        {"fw.bin", std_names}, {"dl/three.bin", {"dl/three.bin.1", "dl/three.bin.2", "dl/three.bin.3"}}};
    for (const image& img : images) {
        for (std::size_t i = 0; i < img.names.size(); i++) {
            const bytes want = slurp(box.dir / img.names[i]);
            for (const std::string& part : {std::to_string(i + 1), img.names[i]}) {
                run_options to_file = catting();
                to_file.stdout_file = (box.dir.parent_path() / "out").string();
                std::ofstream(to_file.stdout_file).close();
                run_result r = box.run({img.path, part}, to_file);
                EXPECT_EQ(r.status, 0) << img.path << " " << part;
                EXPECT_EQ(r.err, "") << img.path << " " << part;
                EXPECT_TRUE(slurp(box.dir.parent_path() / "out") == want) << img.path << " " << part;

                run_options to_pipe = catting();
                to_pipe.stdout_pipe = true;
                r = box.run({img.path, part}, to_pipe);
                EXPECT_EQ(r.status, 0) << img.path << " " << part;
                EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == want)
                    << img.path << " " << part << " to a pipe";
            }
        }
    }
    // A numbered partition is also found by its name without the folder.
    run_options to_pipe = catting();
    to_pipe.stdout_pipe = true;
    const run_result r = box.run({"dl/three.bin", "three.bin.3"}, to_pipe);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == slurp(box.dir / "dl/three.bin.3"));
}

struct cat_case {
    const char* name;
    std::function<image_builder()> image; // written to fw.bin; none when empty
    std::vector<std::string> args;
    int status;
    std::string err;
    // The image's bytes it must write, from `from` up to `to`.
    long from = 0, to = 0;
};

void PrintTo(const cat_case& c, std::ostream* os) { *os << c.name; }

const std::string cat_usage = "usage: tarnifex-cat IMAGE PART\n";

// clang-format off
const std::vector<cat_case> cat_cases = {
    {"cut_short", [] { return image_builder::standard().cut(1); }, {"fw.bin", "vfat.bin"}, 1,
     "tarnifex-cat: fw.bin: partition 7 (vfat.bin) is cut short: the file holds 4095 of its 4096 bytes\n", 18512, 22607},
    {"negative_size", [] { return sized({3000, 2000, 3000}).with_offset(2, 1928 + 3000 - 1536); }, {"fw.bin", "2"}, 1,
     "tarnifex-cat: fw.bin: partition 2 (fw.bin.2) has a negative size, -1536 bytes: the next partition starts "
     "before it, and tarnifex writes it empty\n"},
    {"past_the_end", [] { return sized({3000, 1000}).with_offset(1, 50'000'000).with_total(100'000'000); },
     {"fw.bin", "2"}, 1,
     "tarnifex-cat: fw.bin: partition 2 (fw.bin.2) starts past the end of the file (at byte 50000000 of 5928): "
     "tarnifex writes it empty\n"},
    // Trailing bytes (a signature, say) make tarnifex refuse the image; the
    // partition is still where its header says.
    {"file_longer_than_its_header", [] { return image_builder::standard().cut(-7); }, {"fw.bin", "7"}, 0, "", 18512, 22608},
    {"empty_partition", [] { return sized({0, 10}); }, {"fw.bin", "1"}, 0, ""},
    {"inside_the_header", [] { return sized({3000}).with_offset(0, 1000); }, {"fw.bin", "1"}, 0, "", 1000, 4928},
    {"missing_image", nullptr, {"nothing.bin", "1"}, 2, "tarnifex-cat: nothing.bin: No such file or directory\n"},
    {"directory_as_image", nullptr, {".", "1"}, 2, "tarnifex-cat: .: Is a directory\n"},
    {"shorter_than_header", [] { return image_builder{}.cut(1928 - 100); }, {"fw.bin", "1"}, 2,
     "tarnifex-cat: fw.bin: 100 bytes, shorter than the 1928-byte header\n"},
    {"wrong_magic", [] { return image_builder::standard().with_magic("WUX"); }, {"fw.bin", "1"}, 2,
     "tarnifex-cat: fw.bin: not an image: it does not begin with \"WUG\"\n"},
    {"count_over_table", [] { return sized({10}).with_count(478); }, {"fw.bin", "1"}, 2,
     "tarnifex-cat: fw.bin: not an image: its header lists 478 partitions, more than the 477 its table holds\n"},
    {"number_too_large", image_builder::standard, {"fw.bin", "8"}, 2,
     "tarnifex-cat: no partition 8 in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, recovery.img, system.img, userdata.img, cache.bin, vfat.bin\n"},
    {"number_zero", image_builder::standard, {"fw.bin", "0"}, 2, "tarnifex-cat: no partition 0 in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, recovery.img, system.img, userdata.img, cache.bin, vfat.bin\n"},
    {"unknown_name", [] { return sized({10, 10}); }, {"fw.bin", "boot.img"}, 2,
     "tarnifex-cat: no partition boot.img in fw.bin: its partitions are 1 to 2, or by name fw.bin.1 to fw.bin.2\n"},
    {"one_partition", [] { return sized({10}); }, {"fw.bin", "2"}, 2,
     "tarnifex-cat: no partition 2 in fw.bin: its partition is 1, or by name fw.bin.1\n"},
    {"no_partitions", [] { return image_builder{}; }, {"fw.bin", "1"}, 2,
     "tarnifex-cat: no partition 1 in fw.bin: it has none\n"},
    {"strange_name", image_builder::standard, {"fw.bin", "a\x1b[2Jb"}, 2,
     "tarnifex-cat: no partition a\\x1b[2Jb in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, recovery.img, system.img, userdata.img, cache.bin, vfat.bin\n"},
    {"no_arguments", nullptr, {}, 64, cat_usage},
    {"one_argument", nullptr, {"fw.bin"}, 64, cat_usage},
    {"three_arguments", nullptr, {"fw.bin", "1", "2"}, 64, cat_usage},
    {"unknown_option", nullptr, {"--bogus", "fw.bin", "1"}, 64, cat_usage},
    // Options anywhere, as with GNU tools; "--" ends them.
    {"an_unknown_option_after_the_image", nullptr, {"fw.bin", "--bogus", "1"}, 64, cat_usage},
    {"dashes_end_the_options", image_builder::standard, {"fw.bin", "--", "1"}, 0, "", 1928, 2440},
    {"a_partition_named_like_an_option", image_builder::standard, {"--", "fw.bin", "-1"}, 2,
     "tarnifex-cat: no partition -1 in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, recovery.img, system.img, userdata.img, cache.bin, vfat.bin\n"},
};
// clang-format on

class cat_statuses : public testing::TestWithParam<cat_case> {};

// The status and one message say how it went; stdout holds the partition's
// bytes, or nothing; no file is touched.
TEST_P(cat_statuses, say_how_it_went)
{
    const cat_case& c = GetParam();
    sandbox box;
    const bytes file = box.place_image(c.image);
    const auto before = box.files();
    run_options o = catting();
    o.stdout_pipe = true;
    const run_result r = box.run(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const bytes want = c.to > c.from ? bytes(file.begin() + c.from, file.begin() + c.to) : bytes{};
    EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == want) << r.out.size() << " bytes, want " << want.size();
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
    EXPECT_EQ(box.files(), before);
}

INSTANTIATE_TEST_SUITE_P(table, cat_statuses, testing::ValuesIn(cat_cases),
                         [](const testing::TestParamInfo<cat_case>& i) { return std::string(i.param.name); });

// A partition's bytes would garble a terminal: nothing is written there.
TEST(cat, refuses_to_write_to_a_terminal)
{
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    run_options o = catting();
    o.stdout_file = ptsname(master);
    const run_result r = box.run({"fw.bin", "boot.img"}, o);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "tarnifex-cat: standard output is a terminal; redirect it to a file or a pipe\n");
    char buf[64];
    EXPECT_LT(read(master, buf, sizeof buf), 1);
    close(master);
}

// A write that fails (a full disk), or a read of the image that fails, ends
// the copy with status 3 and the reason.
TEST(cat, a_failed_copy_has_a_status_of_its_own)
{
    sandbox box;
    const image_builder img = image_builder::sized({mib + 5000, 100});
    img.write((box.dir / "fw.bin").string());
    run_options o = catting();
    o.stdout_file = "/dev/full";
    run_result r = box.run({"fw.bin", "1"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tarnifex-cat: standard output: No space left on device\n");

    if (shim_path().empty())
        return;
    for (const bool to_pipe : {false, true}) {
        o = catting();
        o.stdout_pipe = to_pipe;
        o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_READ_AT=" + std::to_string(img.start(0) + mib + 10)};
        r = box.run({"fw.bin", "1"}, o);
        EXPECT_EQ(r.status, 3) << to_pipe;
        EXPECT_EQ(r.err, "tarnifex-cat: fw.bin: Input/output error\n") << to_pipe;
        if (to_pipe) {
            EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) ==
                        bytes(img.parts[0].begin(), img.parts[0].begin() + mib));
        }
    }
}

// Appending a partition to the image it comes from would change the image.
TEST(cat, never_writes_into_the_image_it_reads)
{
    sandbox box;
    const bytes img = image_builder::standard().build();
    image_builder::standard().write((box.dir / "fw.bin").string());
    run_options o = catting();
    o.stdout_file = (box.dir / "fw.bin").string();
    o.stdout_append = true;
    const run_result r = box.run({"fw.bin", "2"}, o);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "tarnifex-cat: fw.bin: standard output is the image itself\n");
    EXPECT_TRUE(slurp(box.dir / "fw.bin") == img);
}

TEST(cat, reads_no_image_from_a_pipe)
{
    sandbox box;
    const bytes img = image_builder::standard().build();
    run_options o = catting();
    o.stdin_pipe = true;
    o.stdin_data.assign(img.begin(), img.end());
    o.stdout_pipe = true;
    const run_result r = box.run({"/dev/stdin", "2"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarnifex-cat: /dev/stdin: no length: it is a pipe or another stream\n");
    EXPECT_EQ(r.out, "");
}

// The arguments the wrong way round: the message says which is the image.
TEST(cat, says_the_image_comes_first)
{
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    std::ofstream(box.dir / "boot.img") << "a kernel";
    const run_result r = box.run({"boot.img", "fw.bin"}, catting());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarnifex-cat: boot.img: 8 bytes, shorter than the 1928-byte header; fw.bin is one: the "
                     "image comes first (tarnifex-cat fw.bin boot.img)\n");
    EXPECT_EQ(r.out, "");
}

TEST(cat, help_and_version)
{
    sandbox box;
    run_options o = catting();
    o.stdout_pipe = true;
    for (const char* asked : {"--help", "-h"}) {
        const run_result help = box.run({asked}, o);
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_EQ(help.out.rfind(cat_usage, 0), 0u) << asked;
        EXPECT_NE(help.out.find("Exit status: 0 written whole"), std::string::npos) << asked;
    }
    const run_result version = box.run({"--version"}, o);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarnifex-cat ", 0), 0u);
}

// A closed standard output is a failed copy, never bytes written to nowhere;
// a pipe its reader made non-blocking is waited for and gets every byte.
TEST(cat, standard_output_closed_or_non_blocking)
{
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[3] = pattern(300000, 3);
    img.write((box.dir / "fw.bin").string());
    run_options o = catting();
    o.closed = {1};
    const run_result closed = box.run({"fw.bin", "system.img"}, o);
    EXPECT_EQ(closed.status, 3);
    EXPECT_EQ(closed.err, "tarnifex-cat: standard output is closed\n");
    o.closed = {};
    o.stdout_pipe = true;
    o.stdout_nonblocking = true;
    const run_result piped = box.run({"fw.bin", "system.img"}, o);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(bytes(piped.out.begin(), piped.out.end()) == img.parts[3]);
}

// The image reached through a block device is the image: a loop device over
// it, or a second node of that device, as standard output is refused, and
// the image stays as it was. So is the file behind a loop device given as
// the image.
TEST(cat, refuses_the_image_through_a_device_as_its_output)
{
    sandbox box;
    image_builder img = image_builder::standard();
    // A loop device takes whole sectors.
    img.parts[6].resize(img.parts[6].size() + 512 - img.build().size() % 512);
    const fs::path backing = box.dir.parent_path() / "fw.bin";
    img.write(backing.string());
    const bytes before = slurp(backing);
    const loop_device dev(backing, box.logs / "losetup", true);
    if (dev.path.empty())
        GTEST_SKIP() << dev.why_not;
    struct stat st;
    ASSERT_EQ(stat(dev.path.c_str(), &st), 0);
    const fs::path second = box.dir.parent_path() / "second-node";
    ASSERT_EQ(mknod(second.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    const std::string refusal = ": standard output is the image itself\n";
    for (const std::string& out : {dev.path, second.string()}) {
        run_options o = catting();
        o.stdout_file = out;
        const run_result r = box.run({backing.string(), "boot.img"}, o);
        EXPECT_EQ(r.status, 64) << out;
        EXPECT_EQ(r.err, "tarnifex-cat: " + backing.string() + refusal) << out;
    }
    run_options o = catting();
    o.stdout_file = backing.string();
    o.stdout_append = true;
    const run_result r = box.run({dev.path, "boot.img"}, o);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "tarnifex-cat: " + dev.path + refusal);
    EXPECT_TRUE(slurp(backing) == before);
}

// A partition of a block device comes out as from a file: the kernel's copy
// from a device to a pipe and to a file.
TEST(cat, reads_a_partition_of_a_block_device)
{
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[6] = pattern(4528, 6);
    const fs::path backing = box.dir.parent_path() / "fw.bin";
    img.write(backing.string());
    const loop_device dev(backing, box.logs / "losetup");
    if (dev.path.empty())
        GTEST_SKIP() << dev.why_not;
    for (const bool to_pipe : {false, true}) {
        run_options o = catting();
        o.stdout_pipe = to_pipe;
        o.stdout_file = to_pipe ? "" : (box.dir / "out").string();
        std::ofstream(box.dir / "out").close();
        const run_result r = box.run({dev.path, "system.img"}, o);
        EXPECT_EQ(r.status, 0) << to_pipe;
        const bytes got = to_pipe ? bytes(r.out.begin(), r.out.end()) : slurp(box.dir / "out");
        EXPECT_TRUE(got == img.parts[3]) << to_pipe;
    }
}

// NAME.raw is a sparse partition expanded, exactly the bytes simg2img
// writes: to a file with its don't-care chunks and fills of zeros as holes
// (zeros over what a file opened in place held), to a pipe written out. A partition that holds no sparse
// image has no such name, and one whose table doesn't add up has none either.
TEST(cat, writes_a_sparse_partition_expanded)
{
    sandbox box;
    sparse_builder s;
    s.block = 4096;
    s.raw(3, 1).hole(500).fill(2, 0xdeadbeef).raw(1, 2).fill(4, 0).hole(300);
    image_builder img = image_builder::standard();
    img.parts[3] = s.build();
    sparse_builder bad = s;
    bad.blocks_claimed = 9;
    img.parts[4] = bad.build();
    img.write((box.dir / "fw.bin").string());

    for (const std::string& part : {std::string("system.img.raw"), std::string("4.raw")}) {
        run_options to_file = catting();
        to_file.stdout_file = (box.dir.parent_path() / "out").string();
        std::ofstream(to_file.stdout_file).close();
        const run_result r = box.run({"fw.bin", part}, to_file);
        EXPECT_EQ(r.status, 0) << part << ": " << r.err;
        EXPECT_TRUE(slurp(to_file.stdout_file) == s.expanded) << part;
        // The 800 don't-care blocks take no room, nor do the 4 of a fill of
        // zeros: the file takes what its 6 blocks of data do.
        struct stat st;
        ASSERT_EQ(stat(to_file.stdout_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks * 512, 6 * 4096) << part;

        // Into a file that holds other bytes, opened without emptying it
        // (1<>FILE): the first bytes are the expansion, its don't-care
        // blocks zeros too; what lies past it stays.
        run_options in_place = to_file;
        in_place.stdout_in_place = true;
        const bytes old = pattern(s.expanded.size() + 5000, 77);
        write_file(to_file.stdout_file, old);
        const run_result over = box.run({"fw.bin", part}, in_place);
        EXPECT_EQ(over.status, 0) << part << ": " << over.err;
        bytes want = s.expanded;
        want.insert(want.end(), old.end() - 5000, old.end());
        EXPECT_TRUE(slurp(to_file.stdout_file) == want) << part;

        run_options to_pipe = catting();
        to_pipe.stdout_pipe = true;
        const run_result piped = box.run({"fw.bin", part}, to_pipe);
        EXPECT_EQ(piped.status, 0) << part;
        EXPECT_TRUE(bytes(piped.out.begin(), piped.out.end()) == s.expanded) << part;
    }
    const std::string simg2img = find_system_tool("simg2img");
    if (!simg2img.empty()) {
        std::ofstream(box.dir / "s.simg", std::ios::binary)
            .write(reinterpret_cast<const char*>(img.parts[3].data()),
                   static_cast<std::streamsize>(img.parts[3].size()));
        ASSERT_TRUE(
            run_tool({simg2img, (box.dir / "s.simg").string(), (box.dir / "s.raw").string()}, box.logs / "s")
                .first);
        EXPECT_TRUE(slurp(box.dir / "s.raw") == s.expanded);
    }

    run_options quiet = catting();
    quiet.stdout_file = "/dev/null";
    run_result r = box.run({"fw.bin", "boot.img.raw"}, quiet);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "tarnifex-cat: no partition boot.img.raw in fw.bin: boot.img holds no Android sparse image, so "
              "it has no expanded form\n");
    r = box.run({"fw.bin", "userdata.img.raw"}, quiet);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err,
        "tarnifex-cat: partition 5 (userdata.img) is an Android sparse image whose chunk table does not "
        "add up (the chunks hold more blocks than the header's 9): no userdata.img.raw\n");
    r = box.run({"fw.bin", "nothing.raw"}, quiet);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tarnifex-cat: no partition nothing.raw in fw.bin: its partitions are 1 to 7", 0),
              0u)
        << r.err;
}

// A copy that runs long shows how far it has come where standard error is a
// terminal, on one line rewritten in place and cleared at the end; where it
// is not, nothing changes.
TEST(cat, shows_its_progress_on_a_terminal_only)
{
    const std::string shim = shim_path();
    if (shim.empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    sandbox box;
    image_builder::sized({4 * mib}).write((box.dir / "fw.bin").string());
    const terminal tty;
    ASSERT_FALSE(tty.path.empty());
    run_options o = catting();
    // 64 KiB every 20 ms: some 1.3 s for the partition.
    o.env = {"LD_PRELOAD=" + shim, "FAULT_SLOW_COPY=20"};
    o.stdout_file = (box.dir.parent_path() / "out").string();
    std::ofstream(o.stdout_file).close();
    o.stderr_file = tty.path;
    EXPECT_EQ(box.run({"fw.bin", "1"}, o).status, 0);
    EXPECT_EQ(fs::file_size(o.stdout_file), static_cast<std::uintmax_t>(4 * mib));
    const std::string shown = tty.shown();
    EXPECT_EQ(shown.rfind("\rtarnifex-cat: ", 0), 0u) << shown;
    EXPECT_NE(shown.find(" of 4.0 MiB, "), std::string::npos) << shown;
    EXPECT_NE(shown.find("/s\033[K"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;

    o.stderr_file.clear();
    const run_result r = box.run({"fw.bin", "1"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A terminal `columns` wide, as a window of that size gives it.
void size_terminal(const terminal& tty, unsigned short columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ASSERT_EQ(ioctl(tty.master, TIOCSWINSZ, &size), 0);
}

// What a terminal has shown once it shows `what`, or once ten seconds have
// passed; `so_far` is what it had shown before.
std::string shown_once(const terminal& tty, const std::string& what, std::string so_far = "")
{
    for (int waited = 0; waited < 1000 && so_far.find(what) == std::string::npos; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        so_far += tty.shown();
    }
    return so_far;
}

// The lines drawn on a terminal, each between one "\r" and the next without
// the "\033[K" that ends it; clears are not lines. Anything else there (a
// byte before the first "\r", a line without its "\033[K", a newline or
// another escape) is a failure.
std::vector<std::string> drawn_lines(const std::string& shown)
{
    std::vector<std::string> lines;
    if (shown.empty())
        return lines;
    EXPECT_EQ(shown[0], '\r') << testing::PrintToString(shown);
    std::size_t at = 0;
    while (at < shown.size()) {
        const std::size_t next = std::min(shown.find('\r', at + 1), shown.size());
        std::string line = shown.substr(at + 1, next - at - 1);
        const std::size_t end = line.size() < 3 ? std::string::npos : line.size() - 3;
        EXPECT_EQ(line.rfind("\033[K"), end) << testing::PrintToString(line);
        line.resize(std::min(line.size(), end));
        EXPECT_EQ(line.find_first_of("\n\033"), std::string::npos) << testing::PrintToString(line);
        if (!line.empty())
            lines.push_back(line);
        at = next;
    }
    return lines;
}

// tarnifex-cat on partition 1 of a box's image, copied 64 KiB every `ms`
// milliseconds (an 8 MiB image in some 2.6 s at 20; a run to be killed
// takes 100, 13 s, which no wait on a loaded machine outlasts); standard
// error goes to `err` (a terminal), or to its log where that is empty,
// standard output to a file beside the box's folder.
sandbox::running slow_cat(const sandbox& box, const std::string& err, int ms = 20)
{
    run_options o = catting();
    o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_SLOW_COPY=" + std::to_string(ms)};
    o.stdout_file = (box.dir.parent_path() / "out").string();
    std::ofstream(o.stdout_file).close();
    o.stderr_file = err;
    return box.start({"fw.bin", "1"}, o);
}

// The line never reaches the last column, where it would wrap and leave a
// row behind at each redraw: the rate goes first, then the total, then the
// name; below 20 columns nothing is drawn at all, and nothing cleared.
TEST(cat, its_progress_line_fits_the_terminal)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    const std::string done = "[0-9.]+ (B|KiB|MiB)";
    const std::vector<std::pair<unsigned short, std::string>> cases = {
        {80, "tarnifex-cat: " + done + " of 4\\.0 MiB, " + done + "/s"},
        {40, "tarnifex-cat: " + done + " of 4\\.0 MiB"},
        {30, "tarnifex-cat: " + done},
        {20, done},
        {19, ""},
        {8, ""},
    };
    // All at once: each spends its time waiting on the shim.
    std::vector<std::unique_ptr<sandbox>> boxes;
    std::vector<std::unique_ptr<terminal>> ttys;
    std::vector<sandbox::running> runs;
    for (const auto& [columns, form] : cases) {
        boxes.push_back(std::make_unique<sandbox>());
        image_builder::sized({4 * mib}).write((boxes.back()->dir / "fw.bin").string());
        ttys.push_back(std::make_unique<terminal>());
        ASSERT_FALSE(ttys.back()->path.empty());
        size_terminal(*ttys.back(), columns);
        runs.push_back(slow_cat(*boxes.back(), ttys.back()->path));
    }
    for (std::size_t k = 0; k < cases.size(); k++) {
        const auto& [columns, form] = cases[k];
        EXPECT_EQ(sandbox::finish(runs[k]).status, 0) << columns;
        const std::string shown = ttys[k]->shown();
        const std::vector<std::string> lines = drawn_lines(shown);
        if (form.empty()) {
            EXPECT_EQ(shown, "") << columns;
            continue;
        }
        EXPECT_FALSE(lines.empty()) << columns;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), columns) << line;
            EXPECT_TRUE(std::regex_match(line, std::regex(form))) << columns << ": " << line;
        }
        EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << columns;
    }
}

// A terminal made narrower while the copy runs: SIGWINCH has the width read
// again, and every line after the first narrow one fits the new width.
TEST(cat, its_progress_line_follows_a_resized_terminal)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    sandbox box;
    // Some 2.6 s: lines for a second and a half after the first.
    image_builder::sized({8 * mib}).write((box.dir / "fw.bin").string());
    const terminal tty;
    ASSERT_FALSE(tty.path.empty());
    size_terminal(tty, 80);
    const sandbox::running r = slow_cat(box, tty.path);
    const std::string wide = shown_once(tty, "/s\033[K");
    ASSERT_NE(wide.find("/s\033[K"), std::string::npos) << testing::PrintToString(wide);
    size_terminal(tty, 30);
    kill(r.pid, SIGWINCH);
    EXPECT_EQ(sandbox::finish(r).status, 0);
    const std::vector<std::string> lines = drawn_lines(tty.shown());
    const auto narrow =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.size() < 30; });
    ASSERT_NE(narrow, lines.end()) << testing::PrintToString(lines);
    for (auto line = narrow; line != lines.end(); ++line)
        EXPECT_LT(line->size(), 30u) << *line;
}

// A signal that ends the run by default, while a line is drawn, clears it
// first, and still ends the run as that signal.
TEST(cat, a_signal_that_ends_the_run_clears_the_progress_line)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1};
    std::vector<std::unique_ptr<sandbox>> boxes;
    std::vector<std::unique_ptr<terminal>> ttys;
    std::vector<sandbox::running> runs;
    for (std::size_t k = 0; k < signals.size(); k++) {
        boxes.push_back(std::make_unique<sandbox>());
        image_builder::sized({8 * mib}).write((boxes.back()->dir / "fw.bin").string());
        ttys.push_back(std::make_unique<terminal>());
        ASSERT_FALSE(ttys.back()->path.empty());
        runs.push_back(slow_cat(*boxes.back(), ttys.back()->path, 100));
    }
    for (std::size_t k = 0; k < signals.size(); k++) {
        std::string shown = shown_once(*ttys[k], "/s\033[K");
        EXPECT_NE(shown.find("/s\033[K"), std::string::npos) << strsignal(signals[k]);
        kill(runs[k].pid, signals[k]);
        EXPECT_EQ(sandbox::finish(runs[k]).status, 128 + signals[k]) << strsignal(signals[k]);
        shown += ttys[k]->shown();
        ASSERT_GE(shown.size(), 4u) << strsignal(signals[k]);
        EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << strsignal(signals[k]);
    }
}

// The signals a process catches, from its status in /proc.
std::uint64_t caught_signals(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Where standard error is no terminal the line is never drawn, and no
// handler is installed for it: scripts see the signals' default actions as
// they were. On a terminal the handlers are there once the line is.
TEST(cat, installs_no_signal_handler_where_standard_error_is_no_terminal)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    const std::uint64_t line_handlers = std::uint64_t{1} << (SIGINT - 1) | std::uint64_t{1} << (SIGTERM - 1) |
                                        std::uint64_t{1} << (SIGPIPE - 1) |
                                        std::uint64_t{1} << (SIGWINCH - 1);
    for (const bool on_terminal : {false, true}) {
        sandbox box;
        image_builder::sized({8 * mib}).write((box.dir / "fw.bin").string());
        const terminal tty;
        const sandbox::running r = slow_cat(box, on_terminal ? tty.path : "", 100);
        const fs::path out = box.dir.parent_path() / "out";
        if (on_terminal) {
            shown_once(tty, "/s\033[K");
        } else {
            // Past the second after which a terminal has its line: 1 MiB
            // is 1.6 s of the run's own copying.
            for (int waited = 0; waited < 1000 && fs::file_size(out) < std::uintmax_t{mib}; waited++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(caught_signals(r.pid) & line_handlers, on_terminal ? line_handlers : 0) << on_terminal;
        kill(r.pid, SIGTERM);
        EXPECT_EQ(sandbox::finish(r).status, 128 + SIGTERM) << on_terminal;
    }
}

} // namespace
