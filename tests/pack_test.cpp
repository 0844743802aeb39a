// pack_test.cpp - tarnifex-pack: the header it writes, what --like keeps, its refusals, the atomic write
#include "image_builder.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

void write_file(const fs::path& p, const bytes& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

std::uint32_t u32_at(const bytes& b, std::size_t at)
{
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

run_options packing(std::vector<std::string> env = {})
{
    run_options o;
    o.tool = "tarnifex-pack";
    o.env = std::move(env);
    return o;
}

run_options unpacking()
{
    run_options o;
    o.tool = "tarnifex";
    return o;
}

TEST(pack, lays_parts_back_to_back_after_a_plain_header)
{
    sandbox box;
    write_file(box.dir / "a", pattern(3000, 1));
    write_file(box.dir / "b", {});
    write_file(box.dir / "c", pattern(5000, 2));
    const run_result r = box.run({"out.bin", "a", "b", "c"}, packing());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "    packing a                            2 KBytes\n"
                     "    packing b                            0 KBytes\n"
                     "    packing c                            4 KBytes\n");

    image_builder want = image_builder::sized({3000, 0, 5000}, 1);
    want.parts[1].clear();
    want.parts[0] = pattern(3000, 1);
    want.parts[2] = pattern(5000, 2);
    EXPECT_EQ(slurp(box.dir / "out.bin"), want.build());
    struct stat st {};
    ASSERT_EQ(stat((box.dir / "out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(pack, no_parts_make_a_header_alone)
{
    sandbox box;
    EXPECT_EQ(box.run({"empty.bin"}, packing()).status, 0);
    EXPECT_EQ(slurp(box.dir / "empty.bin"), image_builder{}.build());
}

// The header's words, the table's unused entries and the bytes before the
// first partition stay as the original has them; count, total and offsets
// are the new ones.
TEST(pack, like_keeps_what_lies_outside_the_partitions)
{
    sandbox box;
    const bytes lead = pattern(700, 9);
    image_builder::sized({100, 200, 300})
        .with_words(0xdeadbeef, 42)
        .with_lead(lead)
        .with_offset(5, 0x12345678)
        .with_offset(476, 7)
        .write((box.dir / "orig.bin").string());
    write_file(box.dir / "x", pattern(4000, 3));
    write_file(box.dir / "y", pattern(10, 4));

    EXPECT_EQ(box.run({"--like", "orig.bin", "new.bin", "x", "y"}, packing()).status, 0);

    image_builder want = image_builder::sized({}).with_words(0xdeadbeef, 42).with_lead(lead);
    want.parts = {pattern(4000, 3), pattern(10, 4)};
    want.with_offset(2, 1928 + 700 + 100 + 200).with_offset(5, 0x12345678).with_offset(476, 7);
    EXPECT_EQ(slurp(box.dir / "new.bin"), want.build());
}

TEST(pack, like_moves_a_first_partition_out_of_the_header)
{
    sandbox box;
    image_builder::sized({3000}).with_offset(0, 1000).write((box.dir / "orig.bin").string());
    write_file(box.dir / "x", pattern(100, 3));
    EXPECT_EQ(box.run({"--like=orig.bin", "new.bin", "x"}, packing()).status, 0);
    const bytes img = slurp(box.dir / "new.bin");
    EXPECT_EQ(u32_at(img, 20), 1928u);
    EXPECT_EQ(img.size(), 1928u + 100);
}

// With nothing changed, the two commands give the image back byte for byte:
// the standard layout from the current folder, numbered outputs from beside
// the original, and an image without partitions whose bytes all lie outside.
TEST(pack, like_without_parts_takes_the_unpackers_outputs_back)
{
    const std::vector<std::pair<std::string, image_builder>> originals = {
        {"standard", image_builder::standard().with_words(1, 2).with_lead(pattern(33, 5))},
        {"numbered", image_builder::sized({10, 0, 2000, 1}).with_words(0, 0xffffffff)},
        {"no_parts", image_builder{}.with_lead(pattern(5000, 6))},
    };
    for (const auto& [name, original] : originals) {
        sandbox box;
        fs::create_directories(box.dir / "dl");
        original.write((box.dir / "dl/fw.bin").string());
        ASSERT_EQ(box.run({"dl/fw.bin"}, unpacking()).status, 0) << name;
        const run_result r = box.run({"--like", "dl/fw.bin", "new.bin"}, packing());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(slurp(box.dir / "new.bin"), original.build()) << name;
    }
}

// Every input is read whole before the rename: OUTPUT may be the original or a part.
TEST(pack, output_may_name_an_input)
{
    sandbox box;
    const image_builder img = image_builder::sized({500, 600});
    img.write((box.dir / "fw.bin").string());
    ASSERT_EQ(box.run({"fw.bin"}, unpacking()).status, 0);
    EXPECT_EQ(box.run({"--like", "fw.bin", "fw.bin"}, packing()).status, 0);
    EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build());

    EXPECT_EQ(box.run({"fw.bin.1", "fw.bin.1", "fw.bin.2"}, packing()).status, 0);
    image_builder want = image_builder::sized({});
    want.parts = {img.parts[0], img.parts[1]};
    EXPECT_EQ(slurp(box.dir / "fw.bin.1"), want.build());
}

// The name is replaced, never what it points at or shares its file with: a
// hard link keeps the old image, a symbolic link's target stays as it was.
TEST(pack, an_existing_output_is_replaced_at_once)
{
    sandbox box;
    write_file(box.dir / "p", pattern(2000, 1));
    std::ofstream(box.dir / "out.bin") << "old image";
    fs::create_hard_link(box.dir / "out.bin", box.dir / "backup.bin");
    std::ofstream(box.dir / "target") << "not an image";
    fs::create_symlink("target", box.dir / "link.bin");

    EXPECT_EQ(box.run({"out.bin", "p"}, packing()).status, 0);
    EXPECT_EQ(box.run({"link.bin", "p"}, packing()).status, 0);
    EXPECT_EQ(text(box.dir / "backup.bin"), "old image");
    EXPECT_EQ(slurp(box.dir / "out.bin").size(), 1928u + 2000);
    EXPECT_FALSE(fs::is_symlink(box.dir / "link.bin"));
    EXPECT_EQ(slurp(box.dir / "link.bin"), slurp(box.dir / "out.bin"));
    EXPECT_EQ(text(box.dir / "target"), "not an image");
    EXPECT_EQ(box.names(), (std::vector<std::string>{"backup.bin", "link.bin", "out.bin", "p", "target"}));
}

struct refusal {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

void sparse(const fs::path& p, std::uintmax_t size)
{
    std::ofstream(p).close();
    fs::resize_file(p, size);
}

// clang-format off
const std::vector<refusal> refusals = {
    {"missing_part", nullptr, {"out.bin", "p", "nothing"}, "open: nothing: No such file or directory\n"},
    {"folder_as_part", [](const fs::path& d) { fs::create_directory(d / "dir"); }, {"out.bin", "dir"},
     "open: dir: Is a directory\n"},
    {"named_pipe_as_part", [](const fs::path& d) { mkfifo((d / "fifo").c_str(), 0600); }, {"out.bin", "p", "fifo"},
     "open: fifo: Illegal seek\n"},
    {"device_as_part", nullptr, {"out.bin", "/dev/zero"}, "open: /dev/zero: Illegal seek\n"},
    {"more_than_477_parts", nullptr, std::vector<std::string>(479, "p"),
     "too many partitions: 478, the table holds 477\n"},
    {"4_gib_or_more", [](const fs::path& d) { sparse(d / "big1", 1ULL << 31); sparse(d / "big2", (1ULL << 31) - 1928); },
     {"out.bin", "big1", "big2"},
     "image too large: 4294967296 bytes; the format's sizes are 32-bit\n"},
    {"original_missing", nullptr, {"--like", "nothing.bin", "out.bin", "p"}, "open: No such file or directory\n"},
    {"original_wrong_magic", [](const fs::path& d) { image_builder::standard().with_magic("WUX").write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "file format error\n"},
    {"original_too_long", [](const fs::path& d) { image_builder::standard().cut(-1).write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "file size mismatch error\n"},
    {"original_count_over_table", [](const fs::path& d) { image_builder::sized({10}).with_count(478).write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "file format error\n"},
    {"original_shorter_than_header", [](const fs::path& d) { image_builder{}.cut(100).write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "read: Success\n"},
    {"outputs_of_the_original_missing", [](const fs::path& d) { image_builder::standard().write((d / "o").string()); },
     {"--like", "o", "out.bin"}, "open: mbr-xboot.bin: No such file or directory\n"},
    {"output_folder_missing", nullptr, {"nowhere/out.bin", "p"}, "creat: nowhere/out.bin: No such file or directory\n"},
    {"output_is_a_folder", [](const fs::path& d) { fs::create_directory(d / "dir"); }, {"dir", "p"},
     "creat: dir: Is a directory\n"},
};
// clang-format on

class pack_refuses : public testing::TestWithParam<refusal> {};

// One clear message and status 1; an existing OUTPUT untouched and no stray file.
TEST_P(pack_refuses, and_leaves_everything_as_it_was)
{
    const refusal& c = GetParam();
    sandbox box;
    write_file(box.dir / "p", pattern(100, 1));
    std::ofstream(box.dir / "out.bin") << "old image";
    if (c.setup)
        c.setup(box.dir);
    const auto before = box.names();
    std::vector<std::string> args = c.args;
    if (args.size() == 479)
        args[0] = "out.bin";
    const run_result r = box.run(args, packing());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text(box.dir / "out.bin"), "old image");
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have left files
    EXPECT_EQ(box.names(), before);
}

INSTANTIATE_TEST_SUITE_P(table, pack_refuses, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

TEST(pack, usage_errors_have_a_status_of_their_own)
{
    sandbox box;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--like"}, {"--like", "fw.bin"}, {"--bogus", "out.bin"}}) {
        const run_result r = box.run(args, packing());
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "usage: tarnifex-pack [--like ORIGINAL] OUTPUT [PART...]\n")
            << testing::PrintToString(args);
    }
    EXPECT_EQ(box.run({"--help"}, packing()).status, 0);
    EXPECT_EQ(box.run({"--version"}, packing()).out.rfind("tarnifex-pack ", 0), 0u);
    EXPECT_TRUE(box.names().empty());
}

// A file system that fills up: the write fails, the new file goes, OUTPUT stays.
TEST(pack, a_full_file_system_leaves_the_output_untouched)
{
    for (const char* unnamed : {"0", "1"}) {
        sandbox box;
        write_file(box.dir / "p", pattern(20000, 1));
        std::ofstream(box.dir / "out.bin") << "old image";
        run_options o = packing();
        o.fsize = 10000;
        if (std::string(unnamed) == "1") {
            if (shim_path().empty())
                continue;
            // Where the file system can't make an unnamed file, the named one is removed.
            o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_NO_TMPFILE=1"};
        }
        const run_result r = box.run({"out.bin", "p"}, o);
        EXPECT_EQ(r.status, 1) << unnamed;
        EXPECT_EQ(r.err, "write: out.bin: File too large\n") << unnamed;
        EXPECT_EQ(text(box.dir / "out.bin"), "old image") << unnamed;
        EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "p"})) << unnamed;
    }
}

// A read, sync or rename that fails is reported in the perror form, and the
// new file goes, named or not.
TEST(pack, a_failing_read_sync_or_rename_leaves_the_output_untouched)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"FAULT_READ_AT=1000", "read: p: Input/output error\n"},
        {"FAULT_FSYNC=1", "sync: out.bin: Input/output error\n"},
        {"FAULT_RENAME=1", "rename: out.bin: Input/output error\n"},
    };
    for (const auto& [fault, err] : faults) {
        for (const char* tmpfile : {"FAULT_NO_TMPFILE=0", "FAULT_NO_TMPFILE=1"}) {
            sandbox box;
            write_file(box.dir / "p", pattern(5000, 1));
            std::ofstream(box.dir / "out.bin") << "old image";
            const run_result r =
                box.run({"out.bin", "p"}, packing({"LD_PRELOAD=" + shim_path(), fault, tmpfile}));
            EXPECT_EQ(r.status, 1) << fault << ", " << tmpfile;
            EXPECT_EQ(r.err, err) << fault << ", " << tmpfile;
            EXPECT_EQ(text(box.dir / "out.bin"), "old image") << fault << ", " << tmpfile;
            EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "p"})) << fault << ", " << tmpfile;
        }
    }
}

// The in-kernel copy slowed down by the shim, so that the test can act while
// a part is being copied.
class pack_interrupted : public testing::Test {
  protected:
    void SetUp() override
    {
        if (shim_path().empty())
            GTEST_SKIP() << "no fault shim in this build";
        write_file(box.dir / "small", pattern(100, 1));
        write_file(box.dir / "big", pattern(2 << 20, 2));
        std::ofstream(box.dir / "out.bin") << "old image";
    }

    sandbox::running start(std::vector<std::string> env = {})
    {
        env.insert(env.begin(), {"LD_PRELOAD=" + shim_path(), "FAULT_SLOW_COPY=20"});
        auto r = box.start({"out.bin", "small", "big"}, packing(env));
        EXPECT_TRUE(sandbox::wait_for_output(r, "packing big"));
        return r;
    }

    void expect_nothing_changed()
    {
        EXPECT_EQ(text(box.dir / "out.bin"), "old image");
        EXPECT_EQ(box.names(), (std::vector<std::string>{"big", "out.bin", "small"}));
    }

    sandbox box;
};

TEST_F(pack_interrupted, a_kill_mid_copy_leaves_no_trace)
{
    const auto r = start();
    kill(r.pid, SIGKILL);
    EXPECT_EQ(sandbox::finish(r).status, 128 + SIGKILL);
    expect_nothing_changed();
}

TEST_F(pack_interrupted, a_named_new_file_is_removed_when_the_run_is_stopped)
{
    const auto r = start({"FAULT_NO_TMPFILE=1"});
    kill(r.pid, SIGTERM);
    EXPECT_EQ(sandbox::finish(r).status, 128 + SIGTERM);
    expect_nothing_changed();
}

TEST_F(pack_interrupted, a_part_that_grows_or_shrinks_is_refused)
{
    for (const std::uintmax_t size : {std::uintmax_t{3} << 20, std::uintmax_t{1} << 20}) {
        const auto r = start();
        fs::resize_file(box.dir / "big", size);
        const run_result res = sandbox::finish(r);
        EXPECT_EQ(res.status, 1) << size;
        EXPECT_EQ(res.err, "read: big: changed size while being read\n") << size;
        expect_nothing_changed();
        write_file(box.dir / "big", pattern(2 << 20, 2));
    }
}

} // namespace
