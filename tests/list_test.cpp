// list_test.cpp - tarnifex-list on crafted images: problems, statuses, both forms, the probe's containment
#include "image_builder.h"
#include "model.h"
#include "sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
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

image_builder sized(const std::vector<std::size_t>& sizes) { return image_builder::sized(sizes); }

const std::vector<long long> std_sizes = {512, 3000, 2048, 10000, 1023, 1, 4096};

// clang-format off
const std::vector<list_case> cases = {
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
    {"offsets_past_the_end",
     [] { return sized({3000, 1000}).with_offset(1, 50'000'000).with_total(100'000'000); }, "fw.bin", 1,
     {"the file is 99994072 bytes shorter than its header says (5928 of 100000000 bytes): tarnifex warns and "
      "writes only what is there",
      "partition 1 (fw.bin.1) is cut short: the file holds 4000 of its 49998072 bytes",
      "partition 2 (fw.bin.2) starts past the end of the file (at byte 50000000 of 5928): tarnifex writes it "
      "empty"},
     {4000, 0}},
    {"count_over_table", [] { return sized({10}).with_count(478); }, "fw.bin", 2, {"file format error"}, {}},
    {"wrong_magic", [] { return image_builder::standard().with_magic("WUX"); }, "fw.bin", 2, {"file format error"}, {}},
    {"shorter_than_header", [] { return image_builder{}.cut(1928 - 100); }, "fw.bin", 2, {"read: Success"}, {}},
    {"missing_image", nullptr, "nothing.bin", 2, {"open: No such file or directory"}, {}},
    {"directory_as_image", nullptr, ".", 2, {"read: Is a directory"}, {}},
};
// clang-format on

void PrintTo(const list_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class list : public testing::TestWithParam<list_case> {};

TEST_P(list, lists_and_grades_the_image)
{
    const list_case& c = GetParam();
    sandbox box;
    image_builder img;
    if (c.image) {
        img = c.image();
        img.write((box.dir / "fw.bin").string());
    }
    run_options o;
    o.tool = "tarnifex-list";
    const run_result as_json = box.run({"--json", c.path}, o);
    const run_result as_text = box.run({c.path}, o);
    EXPECT_EQ(as_json.status, c.status);
    EXPECT_EQ(as_text.status, c.status);
    EXPECT_EQ(box.names(), c.image ? std::vector<std::string>{"fw.bin"} : std::vector<std::string>{});

    const json doc = json::parse(as_json.out);
    EXPECT_EQ(doc.at("image"), c.path);
    if (c.status == 2) {
        EXPECT_EQ(as_json.err, c.problems[0] + "\n");
        EXPECT_EQ(as_text.err, c.problems[0] + "\n");
        EXPECT_EQ(as_text.out, "");
        EXPECT_EQ(doc.at("error"), c.problems[0]);
        EXPECT_TRUE(doc.at("partitions").empty());
        return;
    }
    const bytes file = img.build();
    const std::uint32_t count = model_u32(file, 4);
    EXPECT_EQ(doc.at("file_size"), file.size());
    EXPECT_EQ(doc.at("total_size"), model_u32(file, 16));
    EXPECT_EQ(doc.at("part_count"), count);
    EXPECT_EQ(doc.at("layout"), count == 7 ? "standard" : "numbered");
    EXPECT_EQ(doc.at("problems"), c.problems);
    ASSERT_EQ(doc.at("partitions").size(), count);
    bool probed = false;
    for (std::uint32_t i = 0; i < count; i++) {
        const json& p = doc.at("partitions")[i];
        EXPECT_EQ(p.at("number"), i + 1);
        EXPECT_EQ(p.at("start"), model_u32(file, 20 + 4 * i));
        if (!c.held.empty()) {
            EXPECT_EQ(p.at("bytes_in_file"), c.held[i]) << "partition " << i + 1;
        }
        // Made-up bytes hold no file system.
        EXPECT_TRUE(p.at("type").is_null()) << "partition " << i + 1;
        probed = probed || p.at("bytes_in_file") > 0;
    }
    EXPECT_EQ(as_json.err, probed ? probe_warning() : "");
    EXPECT_EQ(as_text.err, as_json.err);

    // The text form: the image's line, a table of a header and a row each, the problems.
    const auto lines = lines_of(as_text.out);
    ASSERT_EQ(lines.size(), 1 + (count ? count + 1 : 0) + c.problems.size());
    EXPECT_EQ(lines[0].rfind(c.path + ": " + std::to_string(file.size()) + " bytes, header total ", 0), 0u)
        << lines[0];
    for (std::size_t k = 0; k < c.problems.size(); k++)
        EXPECT_EQ(lines[lines.size() - c.problems.size() + k], "problem: " + c.problems[k]);
}

INSTANTIATE_TEST_SUITE_P(table, list, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<list_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(list, the_table_reads_at_a_glance)
{
    sandbox box;
    sized({700, 300000}).write((box.dir / "two.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run({"two.bin"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "two.bin: 302628 bytes, header total 302628, 2 partitions (numbered layout), words 0x00000000 "
              "0x00000000\n"
              "NR NAME      START   SIZE IN FILE TYPE LABEL UUID\n"
              " 1 two.bin.1  1928    700     700 -    -     -\n"
              " 2 two.bin.2  2628 300000  300000 -    -     -\n");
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
// bytes that are not UTF-8, and the table never passes a control character on.
TEST(list, strange_names_keep_both_forms_sound)
{
    sandbox box;
    const std::string name = "fw-\xff\xfe\x1b[31m.bin";
    sized({100, 200}).write((box.dir / name).string());
    run_options o;
    o.tool = "tarnifex-list";
    const run_result r = box.run({"--json", name}, o);
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("image"), "fw-\xef\xbf\xbd\xef\xbf\xbd\x1b[31m.bin");
    EXPECT_EQ(doc.at("partitions")[1].at("name"), "fw-\xef\xbf\xbd\xef\xbf\xbd\x1b[31m.bin.2");

    const run_result t = box.run({name}, o);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
    EXPECT_NE(t.out.find("fw-\xff\xfe\\x1b[31m.bin.2"), std::string::npos) << t.out;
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
    const run_result r = box.run({"--json", dev.path}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, probe_warning());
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
        const run_result r = box.run({form, "fw.bin"}, o);
        EXPECT_EQ(r.status, 3) << form;
        EXPECT_EQ(r.err, probe_warning() + "write: No space left on device\n") << form;
    }
}

TEST(list, usage_errors_have_a_status_of_their_own)
{
    sandbox box;
    run_options o;
    o.tool = "tarnifex-list";
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"a.bin", "b.bin"},
                                                 {"--bogus", "a.bin"},
                                                 {"--json"},
                                                 {"a.bin", "--json"}}) {
        const run_result r = box.run(args, o);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "usage: tarnifex-list [--json] IMAGE\n") << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
    const run_result help = box.run({"--help"}, o);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tarnifex-list [--json] IMAGE\n", 0), 0u);
    const run_result version = box.run({"--version"}, o);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarnifex-list ", 0), 0u);
    // After "--", a name that starts with a dash is an image.
    EXPECT_EQ(box.run({"--", "--json"}, o).err, "open: No such file or directory\n");
}

// The probe runs the partition's bytes through libblkid in a child process. A
// probe gone wrong costs that partition's contents, never the listing or the
// other partitions: the MBR in partition 1 is still found.
struct probe_fault {
    const char* how;
    std::string why;
};

void PrintTo(const probe_fault& f, std::ostream* os) { *os << f.how; }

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
    sandbox box;
    image_builder img = image_builder::standard();
    img.parts[0] = mbr_sector();
    img.write((box.dir / "fw.bin").string());
    run_options o;
    o.tool = "tarnifex-list";
    // system.img, the fourth partition, holds 10000 bytes.
    o.env = {"LD_PRELOAD=" + shim_path(), std::string("FAULT_PROBE=") + f.how,
             "FAULT_PROBE_AT=" + std::to_string(img.start(3)), "ASAN_OPTIONS=handle_segv=0"};
    const run_result r = box.run({"--json", "fw.bin"}, o);
    EXPECT_EQ(r.status, 1);
    // Natively the filter is in force: the listing never says it is missing.
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("problems"),
              std::vector<std::string>{"partition 4 (system.img): probe failed: " + f.why});
    const json& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[3].at("type"), "probe failed");
    EXPECT_EQ(parts[0].at("type"), "dos");
    EXPECT_EQ(parts[0].at("uuid"), "1234abcd");
    for (int i : {1, 2, 4, 5, 6})
        EXPECT_TRUE(parts[i].at("type").is_null()) << i;
}

INSTANTIATE_TEST_SUITE_P(
    faults, probe_containment,
    testing::Values(probe_fault{"crash", "it crashed: Segmentation fault (signal 11)"},
                    probe_fault{"spin", "it used up its 2 s of CPU time"},
                    probe_fault{"alloc", "the library reports an error: Cannot allocate memory"},
                    probe_fault{"syscall", "it made a system call that its filter forbids"},
                    probe_fault{"stall", "no answer within 5 s"}),
    [](const testing::TestParamInfo<probe_fault>& i) { return std::string(i.param.how); });

} // namespace
