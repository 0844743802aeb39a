// list_test.cpp - tarnifex-list on crafted images: problems, statuses, both forms, the probe's containment
#include "content_builder.h"
#include "image_builder.h"
#include "model.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct list_case {
    const char* name;
    std::function<image_builder()> image; // written to fw.bin; none when empty
    std::string path;
    int status;
    // The problem lines, or for status 2 the one message on stderr.
    std::vector<std::string> problems;
    // What the file holds of each partition; empty where that is not checked.
    std::vector<long long> held;
};

const std::vector<long long> std_sizes = {512, 3000, 2048, 10000, 1023, 1, 4096};

// clang-format off
const std::vector<list_case> list_cases = {
    {"sound_standard_image", image_builder::standard, "fw.bin", 0, {}, std_sizes},
    {"no_partitions_is_a_layout", [] { return image_builder{}; }, "fw.bin", 0, {}, {}},
    {"a_full_table_of_empty_partitions", [] { return sized(std::vector<std::size_t>(477, 0)); }, "fw.bin", 0, {},
     std::vector<long long>(477, 0)},
    {"file_one_byte_shorter", [] { return image_builder::standard().cut(1); }, "fw.bin", 1,
     {"the file is 1 byte shorter than its header says (22607 of 22608 bytes): tarnifex warns and writes only "
      "what is there",
      "partition 7 (vfat.bin) is cut short: the file holds 4095 of its 4096 bytes"},
     {512, 3000, 2048, 10000, 1023, 1, 4095}},
    {"file_one_byte_longer", [] { return image_builder::standard().cut(-1); }, "fw.bin", 1,
     {"the file is 1 byte longer than its header says (22609, not 22608 bytes): tarnifex refuses it"}, std_sizes},
    {"descending_offsets", [] { return sized({3000, 2000, 3000}).with_offset(2, 1928 + 3000 - 1536); }, "fw.bin", 1,
     {"partition 2 (fw.bin.2) has a negative size, -1536 bytes: the next partition starts before it, and "
      "tarnifex writes it empty"},
     {3000, 0, 6536}},
    {"last_partition_past_the_total", [] { return sized({3000, 1000}).with_offset(1, 5928 + 100); }, "fw.bin", 1,
     {"partition 1 (fw.bin.1) is cut short: the file holds 4000 of its 4100 bytes",
      "partition 2 (fw.bin.2) has a negative size, -100 bytes: it starts past the header's total size, and "
      "tarnifex writes it empty"},
     {4000, 0}},
    {"partition_inside_the_header", [] { return sized({3000}).with_offset(0, 1000); }, "fw.bin", 1,
     {"partition 1 (fw.bin.1) starts inside the header, at byte 1000: its output begins with header bytes"},
     {3928}},
    // Only a partition with an output can have header bytes in it.
    {"negative_size_inside_the_header", [] { return sized({3000, 3000}).with_offset(0, 1500).with_offset(1, 1000); },
     "fw.bin", 1,
     {"partition 1 (fw.bin.1) has a negative size, -500 bytes: the next partition starts before it, and tarnifex "
      "writes it empty",
      "partition 2 (fw.bin.2) starts inside the header, at byte 1000: its output begins with header bytes"},
     {0, 6928}},
    {"offsets_past_the_end",
     [] { return sized({3000, 1000}).with_offset(1, 50'000'000).with_total(100'000'000); }, "fw.bin", 1,
     {"the file is 99994072 bytes shorter than its header says (5928 of 100000000 bytes): tarnifex warns and "
      "writes only what is there",
      "partition 1 (fw.bin.1) is cut short: the file holds 4000 of its 49998072 bytes",
      "partition 2 (fw.bin.2) starts past the end of the file (at byte 50000000 of 5928): tarnifex writes it "
      "empty"},
     {4000, 0}},
    {"count_over_table", [] { return sized({10}).with_count(478); }, "fw.bin", 2,
     {"fw.bin: not an image: its header lists 478 partitions, more than the 477 its table holds"}, {}},
    {"wrong_magic", [] { return image_builder::standard().with_magic("WUX"); }, "fw.bin", 2,
     {"fw.bin: not an image: it does not begin with \"WUG\""}, {}},
    {"shorter_than_header", [] { return image_builder{}.cut(1928 - 100); }, "fw.bin", 2,
     {"fw.bin: 100 bytes, shorter than the 1928-byte header"}, {}},
    {"missing_image", nullptr, "nothing.bin", 2, {"nothing.bin: No such file or directory"}, {}},
    {"directory_as_image", nullptr, ".", 2, {".: Is a directory"}, {}},
};
// clang-format on

void PrintTo(const list_case& c, std::ostream* os) { *os << c.name; }

class list : public testing::TestWithParam<list_case> {};

TEST_P(list, lists_and_grades_the_image)
{
    const list_case& c = GetParam();
    sandbox box;
    const bytes file = box.place_image(c.image);
    run_options o;
    o.tool = "tarnifex-list";
    const run_result as_json = box.run(list_args({"--json", c.path}), o);
    const run_result as_text = box.run(list_args({c.path}), o);
    EXPECT_EQ(as_json.status, c.status);
    EXPECT_EQ(as_text.status, c.status);
    EXPECT_EQ(box.names(), c.image ? std::vector<std::string>{"fw.bin"} : std::vector<std::string>{});

    const json doc = json::parse(as_json.out);
    EXPECT_EQ(doc.at("image"), c.path);
    // The container's problems, none of them about what partitions hold.
    EXPECT_EQ(doc.at("content_problems"), json::array());
    if (c.status == 2) {
        EXPECT_EQ(as_json.err, "tarnifex-list: " + c.problems[0] + "\n");
        EXPECT_EQ(as_text.err, "tarnifex-list: " + c.problems[0] + "\n");
        EXPECT_EQ(as_text.out, "");
        EXPECT_EQ(doc.at("error"), c.problems[0]);
        EXPECT_TRUE(doc.at("partitions").empty());
        return;
    }
    const std::uint32_t count = model_u32(file, 4);
    EXPECT_EQ(doc.at("file_size"), file.size());
    EXPECT_EQ(doc.at("total_size"), model_u32(file, 16));
    EXPECT_EQ(doc.at("part_count"), count);
    EXPECT_EQ(doc.at("layout"), count == 7 ? "standard" : "numbered");
    EXPECT_EQ(doc.at("sandbox"), !emulated());
    EXPECT_EQ(doc.at("problems"), c.problems);
    ASSERT_EQ(doc.at("partitions").size(), count);
    for (std::uint32_t i = 0; i < count; i++) {
        const json& p = doc.at("partitions")[i];
        EXPECT_EQ(p.at("number"), i + 1);
        EXPECT_EQ(p.at("start"), model_u32(file, 20 + 4 * i));
        if (!c.held.empty()) {
            EXPECT_EQ(p.at("bytes_in_file"), c.held[i]) << "partition " << i + 1;
        }
        // Made-up bytes hold no file system. (libmagic may still see
        // something in them, as `file` would.)
        EXPECT_TRUE(p.at("blkid_type").is_null()) << "partition " << i + 1;
        EXPECT_TRUE(p.contains("description")) << "partition " << i + 1;
    }
    EXPECT_EQ(as_json.err, "");
    EXPECT_EQ(as_text.err, "");

    // The text form: the image's line, a table of a header and a row each, the problems.
    const auto lines = lines_of(as_text.out);
    ASSERT_EQ(lines.size(), 1 + (count ? count + 1 : 0) + c.problems.size());
    EXPECT_EQ(lines[0].rfind(c.path + ": ", 0), 0u) << lines[0];
    // The header's total where it differs from the file's length.
    EXPECT_EQ(lines[0].find(", header total ") != std::string::npos, file.size() != model_u32(file, 16))
        << lines[0];
    const std::string partitions =
        count == 1 ? " 1 partition (" : " " + std::to_string(count) + " partitions (";
    EXPECT_NE(lines[0].find(partitions), std::string::npos) << lines[0];
    for (std::size_t k = 0; k < c.problems.size(); k++)
        EXPECT_EQ(lines[lines.size() - c.problems.size() + k], "problem: " + c.problems[k]);
}

INSTANTIATE_TEST_SUITE_P(table, list, testing::ValuesIn(list_cases),
                         [](const testing::TestParamInfo<list_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(list, the_table_reads_at_a_glance)
{
    sandbox box;
    sized({700, 300000}).write((box.dir / "two.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"two.bin"}), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "two.bin: 295.5K, 2 partitions (numbered layout)\n"
                     "NR NAME      START SIZE IN FILE TYPE LABEL UUID\n"
                     " 1 two.bin.1  1.9K 700B    700B -    -     -\n"
                     " 2 two.bin.2  2.6K 293K    293K -    -     -\n");
    EXPECT_EQ(box.run(list_args({"--bytes", "two.bin"}), o).out,
              "two.bin: 302628 bytes, 2 partitions (numbered layout)\n"
              "NR NAME      START   SIZE IN FILE TYPE LABEL UUID\n"
              " 1 two.bin.1  1928    700     700 -    -     -\n"
              " 2 two.bin.2  2628 300000  300000 -    -     -\n");
    // The header's two words, where they hold anything, on a line of their own.
    sized({700}).with_words(0x12345678, 0).write((box.dir / "words.bin").string());
    EXPECT_EQ(lines_of(box.run(list_args({"words.bin"}), o).out)[1], "header words 0x12345678 0x00000000");
}

TEST(list, lists_a_pipe_without_sizes)
{
    sandbox box;
    const bytes img = image_builder::standard().build();
    run_options o;
    o.tool = "tarnifex-list";
    o.stdin_pipe = true;
    o.stdin_data.assign(img.begin(), img.begin() + 1928);
    const run_result r = box.run({"--json", "/dev/stdin"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    EXPECT_TRUE(doc.at("file_size").is_null());
    EXPECT_EQ(
        doc.at("problems"),
        std::vector<std::string>{"the image has no length (a pipe or another stream): tarnifex refuses it"});
    ASSERT_EQ(doc.at("partitions").size(), 7u);
    EXPECT_TRUE(doc.at("partitions")[6].at("bytes_in_file").is_null());
    EXPECT_EQ(doc.at("partitions")[6].at("name"), "vfat.bin");
}

TEST(list, an_image_of_4_gib_is_refused_by_tarnifex)
{
    sandbox box;
    image_builder::standard().with_total(0).write((box.dir / "huge.bin").string());
    fs::resize_file(box.dir / "huge.bin", 1ULL << 32);
    run_options o;
    o.tool = "tarnifex-list";
    const json doc = json::parse(box.run({"--json", "huge.bin"}, o).out);
    EXPECT_EQ(doc.at("file_size"), 1ULL << 32);
    EXPECT_EQ(doc.at("problems")[0],
              "the file is 4 GiB or more (4294967296 bytes), more than a 32-bit total size "
              "can say: tarnifex refuses it");
}

// Names come from the command line and the image: the JSON stays valid for
// bytes that are not UTF-8, and the table passes on no control character (C0,
// DEL, C1) and no byte that is not UTF-8, while text in UTF-8 stays as it is.
TEST(list, strange_names_keep_both_forms_sound)
{
    sandbox box;
    const std::string name = "fw-\xff\xfe\x1b[31m-\xc2\x9b-\x9b-\x7f-\xc3\xa9t\xc3\xa9.bin";
    sized({100, 200}).write((box.dir / name).string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"--json", name}), o);
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("partitions")[1].at("name"),
              "fw-\xef\xbf\xbd\xef\xbf\xbd\x1b[31m-\xc2\x9b-\xef\xbf\xbd-\x7f-\xc3\xa9t\xc3\xa9.bin.2");

    const run_result t = box.run(list_args({name}), o);
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("fw-\\xff\\xfe\\x1b[31m-\\xc2\\x9b-\\x9b-\\x7f-\xc3\xa9t\xc3\xa9.bin.2"),
              std::string::npos)
        << t.out;
    for (const char c : {'\x1b', '\x7f', '\x9b', '\xff'})
        EXPECT_EQ(t.out.find(c), std::string::npos) << int(static_cast<unsigned char>(c));
}

// A block device is listed as a file is, and its partitions are probed
// under the same filter: the library learns what it needs of the device
// before the filter is in force.
TEST(list, a_block_device_is_listed_and_probed)
{
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[0] = mbr_sector();
    // Whole sectors, as a loop device has them.
    img.parts[6] = pattern(4528, 6);
    ASSERT_EQ(img.build().size() % 512, 0u);
    const fs::path backing = box.dir.parent_path() / "fw.bin";
    img.write(backing.string());
    const loop_device dev(backing, box.logs / "losetup");
    if (dev.path.empty())
        GTEST_SKIP() << dev.why_not;

    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"--json", dev.path}), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("file_size"), img.build().size());
    EXPECT_EQ(doc.at("problems"), json::array());
    EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos");
    EXPECT_EQ(doc.at("partitions")[6].at("bytes_in_file"), 4528);
}

// A listing that can't be written whole must not end as if it had been.
TEST(list, a_listing_that_cannot_be_written_is_a_failure)
{
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    o.stdout_file = "/dev/full";
    for (const char* form : {"--json", "--"}) {
        const run_result r = box.run(list_args({form, "fw.bin"}), o);
        EXPECT_EQ(r.status, 3) << form;
        EXPECT_EQ(r.err, "tarnifex-list: standard output: No space left on device\n") << form;
    }
}

// A closed standard output is a listing not written; a pipe its reader made
// non-blocking is waited for, and gets the whole document.
TEST(list, standard_output_closed_or_non_blocking)
{
    sandbox box;
    // Empty partitions are not probed, and make a document far larger than a pipe holds.
    image_builder::sized(std::vector<std::size_t>(400, 0)).write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    o.closed = {1};
    const run_result closed = box.run({"--json", "fw.bin"}, o);
    EXPECT_EQ(closed.status, 3);
    EXPECT_EQ(closed.err, "tarnifex-list: standard output is closed\n");
    o.closed = {};
    o.stdout_pipe = true;
    o.stdout_nonblocking = true;
    const run_result piped = box.run({"--json", "fw.bin"}, o);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    ASSERT_GT(piped.out.size(), 65536u);
    EXPECT_EQ(json::parse(piped.out).at("partitions").size(), 400u);
}

const std::string list_usage = "usage: tarnifex-list [-b] [-l] [-S] [--json] IMAGE [NAME]\n";

TEST(list, usage_errors_have_a_status_of_their_own)
{
    sandbox box;
    run_options o;
    o.tool = "tarnifex-list";
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"a.bin", "b.bin", "c.bin"},
                                                 {"--bogus", "a.bin"},
                                                 {"--json"},
                                                 {"-l", "-S"},
                                                 {"a.bin", "--bogus"},
                                                 {"a.bin", "b", "c", "--json"}}) {
        const run_result r = box.run(args, o);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_EQ(r.err, list_usage) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
    for (const char* asked : {"--help", "-h"}) {
        const run_result help = box.run({asked}, o);
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_EQ(help.out.rfind(list_usage, 0), 0u) << asked;
        EXPECT_NE(help.out.find("Exit status: 0 sound"), std::string::npos) << asked;
    }
    const run_result version = box.run({"--version"}, o);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarnifex-list ", 0), 0u);
    // After "--", a name that starts with a dash is an image.
    EXPECT_EQ(box.run({"--", "--json"}, o).err, "tarnifex-list: --json: No such file or directory\n");
    // Options anywhere, as with GNU tools.
    image_builder::standard().write((box.dir / "fw.bin").string());
    const run_result after = box.run(list_args({"fw.bin", "--json", "-b"}), o);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.rfind('{', 0), 0u);
}

// The probe runs the partition's bytes through libblkid, then libmagic, in a
// child process. A probe gone wrong costs that partition's contents, never
// the listing or the other partitions; gone wrong in libmagic, it costs only
// the description, and what libblkid found stays.
struct probe_fault {
    const char* name;
    const char* how;
    bool in_magic;
    std::string why;
};

void PrintTo(const probe_fault& f, std::ostream* os) { *os << f.name; }

// A standard image whose first partition holds a partition table, padded to
// 2 KiB so that it is probed where it lies, and fault shim settings that make
// the probe of partition `at` (from 0) go wrong as `how` says.
struct faulty_probe {
    sandbox box;
    image_builder img = image_builder::standard();
    run_options o;

    faulty_probe(const std::string& how, std::size_t at, bool in_magic = false)
    {
        img.parts[0] = mbr_sector();
        img.parts[0].resize(2048);
        img.write((box.dir / "fw.bin").string());
        o.tool = "tarnifex-list";
        o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_PROBE=" + how,
                 "FAULT_PROBE_AT=" + std::to_string(img.start(at)),
                 std::string("FAULT_PROBE_IN=") + (in_magic ? "magic" : "blkid"),
                 "ASAN_OPTIONS=handle_segv=0"};
    }

    json list(const std::vector<std::string>& args = {})
    {
        std::vector<std::string> all = {"--json", "fw.bin"};
        all.insert(all.begin(), args.begin(), args.end());
        last = box.run(all, o);
        return json::parse(last.out);
    }

    run_result last;
};

class probe_containment : public testing::TestWithParam<probe_fault> {};

TEST_P(probe_containment, costs_only_that_partition)
{
    const probe_fault& f = GetParam();
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
#ifdef TARNIFEX_SANITIZED
    if (std::string(f.how) == "alloc")
        GTEST_SKIP() << "the sanitizer's shadow memory rules out the probe's memory limit";
#endif
    // libblkid's faults strike system.img (10000 bytes of nothing), libmagic's
    // the partition table, whose type libblkid has found by then.
    const std::size_t at = f.in_magic ? 0 : 3;
    faulty_probe probe(f.how, at, f.in_magic);
    const json doc = probe.list();
    EXPECT_EQ(probe.last.status, 1);
    // Natively the filter is in force: the listing never says it is missing.
    EXPECT_EQ(probe.last.err, "");
    const std::string who = at == 0 ? "partition 1 (mbr-xboot.bin)" : "partition 4 (system.img)";
    const std::vector<std::string> problems = doc.at("problems");
    // A spin uses up its CPU time in 2 s where it has a core to itself; on a
    // machine busier than its cores it may get less than 40% of one, and the
    // wall-clock budget ends it first. Either way it is contained.
    if (std::string(f.how) == "spin" &&
        problems == std::vector<std::string>{who + ": probe failed: no answer within 5 s"})
        std::cerr << "the spinning probe ran out of wall-clock time before its CPU time: a busy machine\n";
    else
        EXPECT_EQ(problems, std::vector<std::string>{who + ": probe failed: " + f.why});
    const json& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0].at("type"), "dos");
    EXPECT_EQ(parts[0].at("uuid"), "1234abcd");
    if (f.in_magic) {
        EXPECT_TRUE(parts[0].at("description").is_null());
    } else {
        EXPECT_EQ(parts[3].at("type"), "probe failed");
        EXPECT_NE(parts[0].at("description").get<std::string>().find("DOS/MBR boot sector"),
                  std::string::npos);
    }
    for (int i : {1, 2, 4, 5, 6})
        EXPECT_TRUE(parts[i].at("type").is_null()) << i;
}

INSTANTIATE_TEST_SUITE_P(
    faults, probe_containment,
    testing::Values(
        probe_fault{"crash", "crash", false, "it crashed: Segmentation fault (signal 11)"},
        probe_fault{"spin", "spin", false, "it used up its 2 s of CPU time"},
        probe_fault{"alloc", "alloc", false, "the library reports an error: Cannot allocate memory"},
        probe_fault{"syscall", "syscall", false, "it made a system call that its filter forbids"},
        probe_fault{"stall", "stall", false, "no answer within 5 s"},
        probe_fault{"magic_crash", "crash", true, "it crashed: Segmentation fault (signal 11)"},
        probe_fault{"magic_spin", "spin", true, "it used up its 2 s of CPU time"},
        probe_fault{"magic_syscall", "syscall", true, "it made a system call that its filter forbids"}),
    [](const testing::TestParamInfo<probe_fault>& i) { return std::string(i.param.name); });

// libmagic running out of memory costs the description too, whatever the
// library makes of it.
TEST(probe_containment, memory_without_bound_in_libmagic_costs_only_the_description)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
#ifdef TARNIFEX_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory rules out the probe's memory limit";
#endif
    faulty_probe probe("alloc", 0, true);
    const json doc = probe.list();
    EXPECT_EQ(probe.last.status, 1);
    ASSERT_EQ(doc.at("problems").size(), 1u);
    EXPECT_EQ(
        doc.at("problems")[0].get<std::string>().rfind("partition 1 (mbr-xboot.bin): probe failed: ", 0), 0u);
    EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos");
    EXPECT_TRUE(doc.at("partitions")[0].at("description").is_null());
}

// A stand-in for a probe that hostile bytes have taken over, acting once its
// filter is in force. It finds no descriptor of the listing's to read, makes
// no shared mapping to write a file through, and its nonsense costs only its
// own partition.
TEST(probe_containment, a_taken_over_probe_can_reach_nothing)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    const std::string secret = "the user's secret";
    const std::string forbidden =
        "partition 4 (system.img): probe failed: it made a system call that its filter forbids";
    const std::string nonsense = "partition 4 (system.img): probe failed: its answer makes no sense";
    const std::vector<std::pair<std::string, std::string>> stand_ins = {
        {"steal", forbidden},
        {"scribble", forbidden},
        {"share", forbidden},
        {"nonsense", nonsense},
        // A probe that says the system refused its filter fails alone: the
        // others are probed under the filter, and no advice to go without it.
        {"refuse", nonsense},
        {"hwpoison", forbidden},
        {"abort", "partition 4 (system.img): probe failed: it crashed: Aborted (signal 6)"},
    };
    for (const auto& [how, problem] : stand_ins) {
        faulty_probe probe(how, 3);
        std::ofstream(probe.box.dir.parent_path() / "secret.txt") << secret;
        probe.o.fd7_file = (probe.box.dir.parent_path() / "secret.txt").string();
        const json doc = probe.list();
        EXPECT_EQ(probe.last.status, 1) << how;
        EXPECT_EQ(doc.at("sandbox"), true) << how;
        EXPECT_EQ(probe.last.out.find(secret), std::string::npos) << how;
        EXPECT_EQ(probe.last.out.find("shared mapping made"), std::string::npos) << how;
        EXPECT_EQ(text(probe.box.dir.parent_path() / "secret.txt"), secret) << how;
        EXPECT_EQ(doc.at("problems"), std::vector<std::string>{problem}) << how;
        EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos") << how;
    }
}

// A crashing probe leaves no core file, whatever the user's limit.
TEST(probe_containment, a_crash_leaves_no_core_file)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    faulty_probe probe("crash", 3);
    probe.o.core = RLIM_INFINITY;
    probe.list();
    EXPECT_EQ(probe.last.status, 1);
    EXPECT_EQ(probe.box.names(), std::vector<std::string>{"fw.bin"});
}

// The probe's child leaves the user's environment behind: a token in it is
// not in the memory a taken-over probe can read. The stand-in probes the
// partition table, whose label the listing shows.
TEST(probe_containment, a_taken_over_probe_finds_no_environment)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    faulty_probe probe("environ", 0);
    probe.o.env.insert(probe.o.env.begin(), "TARNIFEX_TEST_TOKEN=hunter2-token");
    const json doc = probe.list();
    EXPECT_EQ(probe.last.status, 0);
    EXPECT_EQ(probe.last.out.find("hunter2-token"), std::string::npos) << probe.last.out;
    EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos");
    EXPECT_EQ(doc.at("partitions")[0].at("label"), nullptr);
}

// Nor does any copy of it: the whole block the kernel laid out (glibc's
// parser puts a NUL into GLIBC_TUNABLES's value there, which stops a wipe
// by strlen), glibc's own copy of that variable, its loader's copies of
// LD_LIBRARY_PATH's directories. The image's path, among the arguments,
// stays where it is, and shows that the stand-in finds what is there.
TEST(probe_containment, a_taken_over_probe_finds_no_copy_of_the_environment)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    const std::string seen = "tarnifex-visible-c0ntrol";
    const std::string tunable = "tarnifex-secret-tun";
    const std::string dir = "tarnifex-secret-llp";
    const std::string var = "tarnifex-secret-var";
    faulty_probe probe("memory", 0);
    const std::string image = "fw-" + seen + ".bin";
    fs::rename(probe.box.dir / "fw.bin", probe.box.dir / image);
    probe.o.env.insert(probe.o.env.end(),
                       {// A tunable that glibc knows, so that its value ends with a NUL in the block.
                        "GLIBC_TUNABLES=glibc.malloc.tcache_count=7:tarnifex.secret=" + tunable,
                        "LD_LIBRARY_PATH=/nonexistent/" + dir + "/", "TARNIFEX_TEST_TOKEN=" + var,
                        "FAULT_PROBE_SEEK=" + seen + ":" + tunable + ":" + dir + ":" + var});
    const run_result r = probe.box.run(list_args({"--json", image}), probe.o);
    const json doc = json::parse(r.out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos");
    EXPECT_EQ(doc.at("partitions")[0].at("label"), seen);
}

// A descriptor the listing inherited above its soft limit on descriptors,
// where the system refuses close_range: the child closes it all the same,
// and under the filter a descriptor left open could be neither read nor
// mapped.
TEST(probe_containment, an_inherited_descriptor_is_out_of_reach)
{
    if (shim_path().empty() || emulated())
        GTEST_SKIP() << "no fault shim in this build, or no filter under the emulator";
    const std::string secret = "the user's secret";
    const std::vector<std::string> forbidden = {
        "partition 1 (mbr-xboot.bin): probe failed: it made a system call that its filter forbids"};
    for (const bool filtered : {true, false}) {
        for (const std::string how : {"steal", "map"}) {
            faulty_probe probe(how, 0);
            const fs::path file = probe.box.dir.parent_path() / "secret.txt";
            std::ofstream(file) << secret;
            probe.o.fd_files = {{900, file.string()}};
            probe.o.nofile = 64;
            probe.o.env.insert(probe.o.env.end(), {"FAULT_CLOSE_RANGE=1", "FAULT_PROBE_FD=900"});
            if (!filtered)
                probe.o.env.push_back("FAULT_SECCOMP=1");
            const json doc =
                probe.list(filtered ? std::vector<std::string>{} : std::vector<std::string>{"-S"});
            const std::string what = how + (filtered ? "" : " without the filter");
            EXPECT_EQ(probe.last.status, filtered ? 1 : 0) << what;
            EXPECT_EQ(probe.last.out.find(secret), std::string::npos) << what;
            EXPECT_EQ(doc.at("problems"), filtered ? forbidden : std::vector<std::string>{}) << what;
            EXPECT_EQ(doc.at("partitions")[0].at("type"), std::string(filtered ? "probe failed" : "dos"))
                << what;
            EXPECT_EQ(doc.at("partitions").size(), 7u) << what;
        }
    }
}

// Where the system takes the filter, --no-sandbox changes nothing: a
// forbidden system call still ends the probe.
TEST(probe_containment, no_sandbox_keeps_a_filter_that_works)
{
    if (shim_path().empty() || emulated())
        GTEST_SKIP() << "no fault shim in this build, or no filter under the emulator";
    faulty_probe probe("syscall", 3);
    for (const char* option : {"--no-sandbox", "-S"}) {
        const json doc = probe.list({option});
        EXPECT_EQ(probe.last.status, 1) << option;
        EXPECT_EQ(doc.at("sandbox"), true) << option;
        EXPECT_EQ(doc.at("problems"),
                  std::vector<std::string>{"partition 4 (system.img): probe failed: it made "
                                           "a system call that its filter forbids"})
            << option;
    }
}

// A probe that could run is run: one that can't start for want of processes
// waits for another to end; SIGCHLD inherited as ignored changes nothing; a
// child that can't set up says which step failed and why.
TEST(probe_containment, every_probe_that_could_run_runs)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    struct situation {
        std::string name;
        std::vector<std::string> env;
        bool ignore_sigchld;
    };
    for (const situation& sit : {situation{"one process at a time", {"FAULT_FORK_LIMIT=1"}, false},
                                 situation{"SIGCHLD ignored", {}, true}}) {
        faulty_probe probe("", 0);
        probe.o.env.insert(probe.o.env.end(), sit.env.begin(), sit.env.end());
        probe.o.ignore_sigchld = sit.ignore_sigchld;
        const json doc = probe.list();
        EXPECT_EQ(probe.last.status, 0) << sit.name << probe.last.out;
        EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos") << sit.name;
    }
    faulty_probe probe("", 0);
    probe.o.env.push_back("FAULT_NO_DEVNULL=1");
    const json doc = probe.list();
    EXPECT_EQ(probe.last.status, 1);
    EXPECT_EQ(doc.at("problems")[0], "partition 1 (mbr-xboot.bin): probe failed: it could not set up: "
                                     "/dev/null: No such file or directory");
}

// No filter, no probe: where the system refuses the filter (as qemu-user
// does), the partitions are listed without their contents and a problem line
// says why; --no-sandbox probes them with the limits alone.
TEST(probe_containment, without_a_filter_nothing_is_probed_unless_asked)
{
    if (!emulated() && shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, and the system allows the filter";
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[0] = mbr_sector();
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    if (!emulated())
        o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_SECCOMP=1"};

    const run_result r = box.run({"--json", "fw.bin"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    // No filter in force: nothing says there was one.
    EXPECT_EQ(doc.at("sandbox"), false);
    EXPECT_EQ(doc.at("problems"),
              std::vector<std::string>{"the system refuses the probe its system-call filter (Function not "
                                       "implemented): partitions are listed without their contents; "
                                       "--no-sandbox (-S) probes them without the filter"});
    for (const json& p : doc.at("partitions")) {
        EXPECT_TRUE(p.at("type").is_null());
        EXPECT_TRUE(p.at("description").is_null());
    }

    for (const char* option : {"--no-sandbox", "-S"}) {
        const run_result unsafe = box.run({option, "--json", "fw.bin"}, o);
        EXPECT_EQ(unsafe.status, 0) << option;
        EXPECT_EQ(unsafe.err, "") << option;
        doc = json::parse(unsafe.out);
        EXPECT_EQ(doc.at("sandbox"), false);
        EXPECT_EQ(doc.at("problems"), json::array());
        EXPECT_EQ(doc.at("partitions")[0].at("type"), "dos");
    }
}

// However many partitions make their probes stall, the listing is done
// within its 30 s (here on a clock that runs ten times as fast): the
// partitions it had no time for are listed without contents, and one line
// says from which on. Probes run side by side, one per core, so where the
// time runs out depends on the machine.
TEST(probe_containment, the_listing_has_a_time_budget_for_all_its_probes)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    sandbox box;
    image_builder::sized(std::vector<std::size_t>(40, 2000)).write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_PROBE=stall", "FAULT_CLOCK_SPEED=10"};
    const auto started = std::chrono::steady_clock::now();
    const run_result r = box.run({"--json", "fw.bin"}, o);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1);
    const json doc = json::parse(r.out);
    const auto& problems = doc.at("problems");
    ASSERT_GE(problems.size(), 2u);
    // The partitions before are those that each used up their own 5 s.
    const std::size_t from = problems.size();
    for (std::size_t i = 0; i + 1 < problems.size(); i++)
        EXPECT_EQ(problems[i], "partition " + std::to_string(i + 1) + " (fw.bin." + std::to_string(i + 1) +
                                   "): probe failed: no answer within 5 s");
    EXPECT_EQ(problems.back(), "probing took the listing's 30 s: partitions from " + std::to_string(from) +
                                   " on are listed without their contents");
    for (std::size_t i = from - 1; i < 40; i++)
        EXPECT_TRUE(doc.at("partitions")[i].at("type").is_null()) << i;
    EXPECT_LT(from, 40u);
    EXPECT_LT(took, std::chrono::seconds(20));
}

// With --long, each partition's description gets a line of its own below its
// row; without it, a partition libblkid doesn't know is named in the TYPE
// column by the description's first words.
TEST(list, the_long_form_shows_each_description_below_its_row)
{
    sandbox box;
    bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
    gzip.resize(3000);
    image_builder img = image_builder::sized({512, 3000, 700});
    img.parts[0] = mbr_sector();
    img.parts[1] = gzip;
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result brief = box.run(list_args({"fw.bin"}), o);
    const run_result full = box.run(list_args({"--long", "fw.bin"}), o);
    EXPECT_EQ(brief.status, 0);
    EXPECT_EQ(full.status, 0);
    const auto rows = lines_of(brief.out);
    const auto long_rows = lines_of(full.out);
    ASSERT_EQ(rows.size(), 5u) << brief.out;
    EXPECT_NE(rows[3].find(" gzip compressed data -"), std::string::npos) << rows[3];
    // The partition table and the gzip data are described; the made-up bytes are not.
    ASSERT_EQ(long_rows.size(), 7u) << full.out;
    EXPECT_EQ(long_rows[2], rows[2]);
    EXPECT_EQ(long_rows[3].rfind("   DOS/MBR boot sector", 0), 0u) << long_rows[3];
    EXPECT_EQ(long_rows[4], rows[3]);
    EXPECT_EQ(long_rows[5].rfind("   gzip compressed data, ", 0), 0u) << long_rows[5];
    EXPECT_EQ(long_rows[6], rows[4]);
}

bytes cut(bytes b, std::size_t size)
{
    b.resize(size);
    return b;
}

// A partition that holds what no slot of the standard layout takes, or that
// a flasher would trip over, in an image that is otherwise sound: a problem
// of that partition alone. In a numbered layout, any kind goes anywhere.
struct content_case {
    const char* name;
    bool standard;
    std::size_t slot; ///< from 0
    bytes contents;
    std::string problem;
    /// The TYPE the listing gives; not checked where empty.
    std::string type;
    /// Members the partition's "sparse" object has (null for none).
    json sparse;
    /// Its "boot" object is null: the header is not whole.
    bool no_boot = false;
};

void PrintTo(const content_case& c, std::ostream* os) { *os << c.name; }

sparse_builder two_raw_chunks()
{
    sparse_builder b;
    b.raw(2, 1).raw(2, 2);
    return b;
}

sparse_builder with_chunk_count(sparse_builder b, std::uint32_t n)
{
    b.chunks = n;
    return b;
}

sparse_builder with_blocks(sparse_builder b, std::int64_t n)
{
    b.blocks_claimed = n;
    return b;
}

sparse_builder one_huge_hole()
{
    sparse_builder b;
    b.chunk(0xcac3, 0x80000000, 12, {});
    b.blocks_claimed = 0xffffffff;
    return b;
}

// A bare header claiming 0xffffffff blocks of 0x7fffffff bytes: the largest
// expansion the format can state, 9.2e18 bytes.
sparse_builder largest_claim()
{
    sparse_builder b;
    b.block = 0x7fffffff;
    b.blocks_claimed = 0xffffffff;
    return b;
}

const std::string out_of_table =
    "partition 4 (system.img) is an Android sparse image whose chunk table does not add up (";
const std::string cant_be_whole = "partition 2 (boot.img) holds an Android boot image that can't be whole: ";

// clang-format off
const std::vector<content_case> content_cases = {
    {"sparse_image_in_boot", true, 1, two_raw_chunks().build(),
     "partition 2 (boot.img) holds an Android sparse image, which belongs in system.img, userdata.img or cache.bin",
     "", {{"block_size", 16}, {"chunks", 2}, {"expanded_size", 64}, {"error", nullptr}}},
    {"boot_image_in_system", true, 3, boot_image_of(2),
     "partition 4 (system.img) holds an Android boot image, which belongs in boot.img or recovery.img",
     "Android bootimg", nullptr},
    {"ext4_in_boot", true, 1, ext_head(),
     "partition 2 (boot.img) holds an ext4 file system, which belongs in system.img, userdata.img or cache.bin", "",
     nullptr},
    {"partition_table_in_cache", true, 5, mbr_sector(),
     "partition 6 (cache.bin) holds a DOS partition table, which belongs in mbr-xboot.bin", "dos", nullptr},
    {"sparse_table_cut_short", true, 3, cut(two_raw_chunks().build(), 100),
     out_of_table + "chunk 2 of 2 lies past the partition's end)", "Android sparse image",
     {{"block_size", 16}, {"chunks", 2}, {"expanded_size", 64}, {"type", nullptr},
      {"error", "chunk 2 of 2 lies past the partition's end"}}},
    {"sparse_blocks_unlike_the_header", true, 3, with_blocks(two_raw_chunks(), 5).build(),
     out_of_table + "the chunks hold 4 blocks, not the header's 5)", "Android sparse image",
     {{"expanded_size", 80}, {"error", "the chunks hold 4 blocks, not the header's 5"}}},
    {"sparse_chunk_count_without_bound", true, 3, with_chunk_count(two_raw_chunks(), 0xffffffff).build(),
     out_of_table + "4294967295 chunks, more than the partition's 116 bytes hold)", "Android sparse image",
     {{"block_size", nullptr}, {"chunks", nullptr}, {"expanded_size", nullptr},
      {"error", "4294967295 chunks, more than the partition's 116 bytes hold"}}},
    {"sparse_chunk_of_too_many_blocks", true, 3, one_huge_hole().build(),
     out_of_table + "chunk 1 of 1 claims 2147483648 blocks, more than a chunk may have)", "Android sparse image",
     {{"block_size", 16}, {"expanded_size", 0xffffffffLL * 16}}},
    {"sparse_header_of_the_largest_expansion", true, 3, largest_claim().build(),
     out_of_table + "the chunks hold 0 blocks, not the header's 4294967295)", "Android sparse image",
     {{"block_size", 0x7fffffff}, {"chunks", 0}, {"expanded_size", 0xffffffffLL * 0x7fffffff}}},
    {"boot_image_past_its_partition", true, 1, cut(boot_image_of(2), 8192),
     cant_be_whole + "its parts need 10240 bytes (the header, kernel 3000, ramdisk 100, DTB 100, in 2048-byte "
     "pages), more than the partition's 8192", "Android bootimg", nullptr},
    {"boot_header_cut_short", true, 1, cut(boot_image_of(2), 1000),
     cant_be_whole + "its header needs more than the partition's 1000 bytes", "", nullptr, true},
    // Cut inside the fields versions 1 and 2 add: their sizes would read as zeros.
    {"boot_v1_header_cut_in_its_own_fields", true, 1, cut(boot_image_of(1), 1640),
     cant_be_whole + "its header needs more than the partition's 1640 bytes", "", nullptr, true},
    {"boot_v2_header_cut_in_its_own_fields", true, 1, cut(boot_image_of(2), 1650),
     cant_be_whole + "its header needs more than the partition's 1650 bytes", "", nullptr, true},
    {"any_kind_anywhere_when_numbered", false, 0, boot_image_of(4), "", "Android bootimg", nullptr},
    {"sparse_anywhere_when_numbered", false, 2, two_raw_chunks().build(), "", "Android sparse image",
     {{"chunks", 2}, {"error", nullptr}}},
};
// clang-format on

class contents : public testing::TestWithParam<content_case> {};

TEST_P(contents, are_problems_of_their_partition)
{
    const content_case& c = GetParam();
    sandbox box;
    image_builder img = c.standard ? image_builder::standard() : image_builder::sized({700, 3000, 2000});
    img.parts[c.slot] = c.contents;
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"--json", "fw.bin"}), o);
    const std::vector<std::string> want =
        c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
    EXPECT_EQ(r.status, want.empty() ? 0 : 1);
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("problems"), want);
    EXPECT_EQ(doc.at("content_problems"), want);
    const json& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), img.parts.size());
    if (!c.type.empty()) {
        EXPECT_EQ(parts[c.slot].at("type"), c.type);
    }
    EXPECT_EQ(parts[c.slot].at("sparse").is_null(), c.sparse.is_null()) << parts[c.slot].dump();
    if (c.no_boot) {
        EXPECT_TRUE(parts[c.slot].at("boot").is_null()) << parts[c.slot].dump();
    }
    for (const auto& [key, value] : c.sparse.items())
        EXPECT_EQ(parts[c.slot].at("sparse").at(key), value) << key;
    // The others are made-up bytes, in which the probe finds no file system.
    for (std::size_t i = 0; i < parts.size(); i++)
        if (i != c.slot) {
            EXPECT_TRUE(parts[i].at("blkid_type").is_null()) << i;
        }
    if (!want.empty()) {
        EXPECT_EQ(lines_of(box.run(list_args({"fw.bin"}), o).out).back(), "problem: " + c.problem);
        // The long form's sizes too, up to the largest the format can state.
        const run_result long_form = box.run(list_args({"-l", "fw.bin"}), o);
        EXPECT_EQ(long_form.status, 1);
        EXPECT_EQ(lines_of(long_form.out).back(), "problem: " + c.problem);
    }
}

INSTANTIATE_TEST_SUITE_P(table, contents, testing::ValuesIn(content_cases),
                         [](const testing::TestParamInfo<content_case>& i) {
                             return std::string(i.param.name);
                         });

// What partitions hold is judged only where they are probed: where the
// system refuses the filter, a sparse image in boot.img is no problem of its
// own, nor is its table read, until --no-sandbox probes it.
TEST(probe_containment, contents_are_judged_only_where_probed)
{
    if (!emulated() && shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build, and the system allows the filter";
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[1] = two_raw_chunks().build();
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    if (!emulated())
        o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_SECCOMP=1"};
    const json refused = json::parse(box.run({"--json", "fw.bin"}, o).out);
    ASSERT_EQ(refused.at("problems").size(), 1u);
    EXPECT_EQ(refused.at("problems")[0].get<std::string>().rfind("the system refuses the probe its", 0), 0u);
    EXPECT_EQ(refused.at("content_problems"), json::array());
    EXPECT_TRUE(refused.at("partitions")[1].at("sparse").is_null());
    const run_result unconfined = box.run({"-S", "--json", "fw.bin"}, o);
    EXPECT_EQ(unconfined.status, 1);
    EXPECT_EQ(json::parse(unconfined.out).at("content_problems"),
              std::vector<std::string>{content_cases[0].problem});
}

// A sparse image as img2simg makes one, of 4096-byte blocks: runs of zero
// blocks as holes, the rest as raw chunks.
bytes sparse_of(const bytes& raw)
{
    constexpr std::ptrdiff_t block = 4096;
    sparse_builder b;
    b.block = block;
    const auto zeros = [&](std::ptrdiff_t at) {
        return std::all_of(raw.begin() + at, raw.begin() + at + block,
                           [](unsigned char v) { return v == 0; });
    };
    const auto size = static_cast<std::ptrdiff_t>(raw.size());
    for (std::ptrdiff_t at = 0; at < size;) {
        std::ptrdiff_t end = at;
        while (end < size && zeros(end) == zeros(at))
            end += block;
        const auto n = static_cast<std::uint32_t>((end - at) / block);
        if (zeros(at)) {
            b.hole(n);
        } else {
            const bytes data(raw.begin() + at, raw.begin() + end);
            b.chunk(0xcac1, n, static_cast<std::uint32_t>(12 + data.size()), data);
            b.expanded.insert(b.expanded.end(), data.begin(), data.end());
        }
        at = end;
    }
    return b.build();
}

// A sound standard image as a device's download has it: boot images of
// header versions 2 and 4, and an Android sparse system image of ext4. The
// sparse image is named by what it expands to, with that file system's
// label and UUID; the JSON gives both boot headers field by field, null
// where a version has no such field.
TEST(list, a_sparse_system_image_is_named_by_what_it_expands_to)
{
    const std::string mkfs = find_system_tool("mkfs.ext4");
    if (mkfs.empty())
        GTEST_SKIP() << "mkfs.ext4 is missing: run scripts/deps.sh test";
    sandbox box;
    const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const fs::path raw = box.dir.parent_path() / "system.raw";
    ASSERT_TRUE(
        run_tool({mkfs, "-q", "-F", "-L", "system", "-U", uuid, raw.string(), "4M"}, box.logs / "mkfs")
            .first);
    const bytes system = sparse_of(slurp(raw));
    image_builder img = image_builder::standard();
    img.parts[1] = boot_image_of(2);
    img.parts[2] = boot_image_of(4);
    img.parts[3] = system;
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"--json", "fw.bin"}), o);
    EXPECT_EQ(r.status, 0) << r.out;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("problems"), json::array());
    EXPECT_EQ(doc.at("content_problems"), json::array());
    const json& p = doc.at("partitions")[3];
    EXPECT_EQ(p.at("type"), "ext4 (sparse)");
    EXPECT_TRUE(p.at("blkid_type").is_null());
    EXPECT_EQ(p.at("label"), "system");
    EXPECT_EQ(p.at("uuid"), uuid);
    EXPECT_EQ(p.at("description").get<std::string>().rfind("Android sparse image", 0), 0u) << p.dump();
    const json& s = p.at("sparse");
    const std::uint32_t chunks = model_u32(system, 20);
    EXPECT_EQ(s.at("block_size"), 4096);
    EXPECT_EQ(s.at("chunks"), chunks);
    EXPECT_EQ(s.at("expanded_size"), 4 << 20);
    EXPECT_EQ(s.at("type"), "ext4");
    EXPECT_EQ(s.at("label"), "system");
    EXPECT_EQ(s.at("uuid"), uuid);
    EXPECT_NE(s.at("description").get<std::string>().find("ext4 filesystem data"), std::string::npos) << s;
    EXPECT_TRUE(s.at("error").is_null());
    EXPECT_TRUE(p.at("boot").is_null());

    const json v2 = {{"header_version", 2},
                     {"page_size", 2048},
                     {"kernel_size", 3000},
                     {"ramdisk_size", 100},
                     {"second_size", 0},
                     {"dtb_size", 100},
                     {"recovery_dtbo_size", 0},
                     {"signature_size", nullptr},
                     {"kernel_addr", 0x10008000},
                     {"ramdisk_addr", 0x11000000},
                     {"second_addr", 0x10f00000},
                     {"tags_addr", 0x10000100},
                     {"dtb_addr", 0x101f00000},
                     {"name", "demo"},
                     {"cmdline", "console=ttyS0 quiet"},
                     {"os_version", "11.0.0"},
                     {"os_patch_level", "2021-03"},
                     {"base", 0x10000000},
                     {"kernel_offset", 0x8000},
                     {"ramdisk_offset", 0x01000000},
                     {"second_offset", 0x00f00000},
                     {"tags_offset", 0x100},
                     {"dtb_offset", 0xf1f00000},
                     {"kernel_compression", "none"},
                     {"ramdisk_compression", "none"},
                     {"ramdisk_files", 0},
                     {"id_matches", false}};
    const json v4 = {{"header_version", 4},           {"page_size", 4096},
                     {"kernel_size", 3000},           {"ramdisk_size", 100},
                     {"second_size", nullptr},        {"dtb_size", nullptr},
                     {"recovery_dtbo_size", nullptr}, {"signature_size", 0},
                     {"kernel_addr", nullptr},        {"ramdisk_addr", nullptr},
                     {"second_addr", nullptr},        {"tags_addr", nullptr},
                     {"dtb_addr", nullptr},           {"name", nullptr},
                     {"cmdline", "console=ttyS0"},    {"os_version", "11.0.0"},
                     {"os_patch_level", "2021-03"},   {"base", nullptr},
                     {"kernel_offset", nullptr},      {"ramdisk_offset", nullptr},
                     {"second_offset", nullptr},      {"tags_offset", nullptr},
                     {"dtb_offset", nullptr},         {"kernel_compression", "none"},
                     {"ramdisk_compression", "none"}, {"ramdisk_files", 0},
                     {"id_matches", nullptr}};
    EXPECT_EQ(doc.at("partitions")[1].at("boot"), v2);
    EXPECT_EQ(doc.at("partitions")[2].at("boot"), v4);
    for (const std::size_t i : {0, 4, 5, 6}) {
        EXPECT_TRUE(doc.at("partitions")[i].at("boot").is_null()) << i;
        EXPECT_TRUE(doc.at("partitions")[i].at("sparse").is_null()) << i;
    }

    // The table names it so too; the long form gives the sparse facts and
    // what the expanded bytes are, below the partition's own description.
    const auto row = lines_of(box.run(list_args({"fw.bin"}), o).out)[5];
    EXPECT_EQ(row.rfind(" 4 system.img", 0), 0u) << row;
    const std::size_t type = row.find(" ext4 (sparse) ");
    ASSERT_NE(type, std::string::npos) << row;
    EXPECT_EQ(row.compare(row.find_first_not_of(' ', type + 14), 6, "system"), 0) << row;
    const std::string facts = "   sparse: 4096-byte blocks in " + std::to_string(chunks) + " chunks, ";
    for (const auto& [form, expanded] :
         {std::pair<std::string, std::string>{"--long", "4M expanded"}, {"-lb", "4194304 bytes expanded"}}) {
        const auto lines = lines_of(box.run(list_args({form, "fw.bin"}), o).out);
        const auto own = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind(" 4 system.img", 0) == 0; });
        ASSERT_NE(own, lines.end()) << form;
        // The UUID first, on a line of its own, where the row has no room for it.
        const bool uuid_below = own[1].rfind("   UUID ", 0) == 0;
        EXPECT_EQ(own[uuid_below ? 2 : 1].rfind("   Android sparse image, ", 0), 0u) << form;
        for (const std::string& l : lines)
            EXPECT_LE(l.size(), 80u) << form << ": " << l;
        const auto at = std::find(own, lines.end(), facts + expanded);
        ASSERT_NE(at, lines.end()) << form;
        EXPECT_EQ(at[1].rfind("   Linux rev 1.0 ext4 filesystem data", 0), 0u) << form;
    }
}

// A table of 300000 chunks is read, and the expanded image's first MiB and
// last probed, within the probe's limits of time and memory: what its first
// bytes hold, where libblkid finds nothing, is libmagic's.
TEST(list, a_sparse_table_of_many_chunks_is_probed_whole)
{
    constexpr std::uint32_t chunks = 300000;
    sparse_builder b;
    b.block = 4096;
    bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
    gzip.resize(4096);
    b.chunk(0xcac1, 1, 12 + 4096, gzip);
    for (std::uint32_t k = 1; k < chunks; k++)
        b.chunk(0xcac3, 1, 12, {});
    b.blocks_claimed = chunks;
    sandbox box;
    image_builder img;
    img.parts = {b.build()};
    img.write((box.dir / "many.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run(list_args({"--json", "many.bin"}), o);
    EXPECT_EQ(r.status, 0) << r.out;
    const json p = json::parse(r.out).at("partitions")[0];
    EXPECT_EQ(p.at("type"), "gzip compressed data (sparse)");
    EXPECT_EQ(p.at("sparse").at("chunks"), chunks);
    EXPECT_EQ(p.at("sparse").at("expanded_size"), std::int64_t{chunks} * 4096);
    EXPECT_TRUE(p.at("sparse").at("type").is_null());
}

} // namespace
