// cli_test.cpp - the built tool, run on crafted images: output, messages, status, files
#include "cli.h"
#include "image_builder.h"
#include "progress.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// An expected output file: the image's bytes from `from` up to `to`, cut
// where the file ends; empty when `to` lies before `from`.
struct want_file {
    std::string name;
    long from, to;
};

struct cli_case {
    const char* name;
    std::function<image_builder()> image; // written to fw.bin; none when empty
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<want_file> files;
    // Settings of the fault shim, preloaded where there are any: the row is
    // skipped in a build without it.
    std::vector<std::string> faults = {};
    // The tool's limit of open descriptors; the test's own where 0.
    rlim_t nofile = 0;
    // Files beside the image, made before the run.
    std::function<void(const fs::path&)> setup = nullptr;
};

const std::string std_out = "    writing mbr-xboot.bin                0 KBytes\n"
                            "    writing boot.img                     2 KBytes\n"
                            "    writing recovery.img                 2 KBytes\n"
                            "    writing system.img                   9 KBytes\n"
                            "    writing userdata.img                 0 KBytes\n"
                            "    writing cache.bin                    0 KBytes\n"
                            "    writing vfat.bin                     4 KBytes\n";

// The first `count` outputs of the standard layout.
std::vector<want_file> std_files(std::size_t count = 7)
{
    const image_builder b = image_builder::standard();
    std::vector<want_file> f;
    for (std::size_t i = 0; i < count; i++)
        f.push_back({std_names[i], long(b.start(i)), long(b.start(i + 1))});
    return f;
}

// A user's file beside the outputs, for a symbolic link planted at an
// output's name to point at.
void make_elsewhere(const fs::path& dir)
{
    fs::create_directory(dir / "elsewhere");
    std::ofstream(dir / "elsewhere/passwd") << "root:x:0:0\n";
}

// One row a case, laid out by hand.
// clang-format off
const std::vector<cli_case> cli_cases = {
    {"standard_layout", image_builder::standard, {"fw.bin"}, 0, std_out, "", std_files()},
    {"no_argument", nullptr, {}, 1, "", "usage: tarnifex VT72xxx.bin \n", {}},
    {"two_arguments", image_builder::standard, {"fw.bin", "fw.bin"}, 1, "", "usage: tarnifex VT72xxx.bin \n", {}},
    {"missing_image", nullptr, {"nothing.bin"}, 1, "", "open: No such file or directory\n", {}},
    {"options_are_paths", nullptr, {"--help"}, 1, "", "open: No such file or directory\n", {}},
    {"directory_as_image", nullptr, {"."}, 1, "", "read: Is a directory\n", {}},
    {"shorter_than_header", [] { return image_builder{}.cut(1928 - 100); }, {"fw.bin"}, 1, "", "read: Success\n", {}},
    {"wrong_magic", [] { return image_builder::standard().with_magic("WUX"); }, {"fw.bin"}, 1, "",
     "file format error\n", {}},
    {"magic_not_terminated", [] { return image_builder::standard().with_magic("WUG", 'X'); }, {"fw.bin"}, 1, "",
     "file format error\n", {}},
    {"file_one_byte_longer", [] { return image_builder::standard().cut(-1); }, {"fw.bin"}, 1, "",
     "file size mismatch error\n", {}},
    // The last partition is cut where the file ends; its line keeps the declared size.
    {"file_one_byte_shorter", [] { return image_builder::standard().cut(1); }, {"fw.bin"}, 0, std_out,
     "warning: file size mismatch\n", std_files()},
    {"no_partitions", [] { return image_builder{}; }, {"fw.bin"}, 0, "", "warning: unknown format\n", {}},
    {"no_partitions_file_longer", [] { return image_builder{}.cut(-1); }, {"fw.bin"}, 1, "",
     "file size mismatch error\n", {}},
    {"no_partitions_file_shorter", [] { return image_builder{}.with_total(5000); }, {"fw.bin"}, 0, "",
     "warning: file size mismatch\nwarning: unknown format\n", {}},
    {"one_partition", [] { return sized({3000}); }, {"fw.bin"}, 0,
     "    writing fw.bin.1                     2 KBytes\n", "warning: unknown format\n", {{"fw.bin.1", 1928, 4928}}},
    {"chunk_boundaries", [] { return sized({mib, mib + 1, 1023, 0}); }, {"fw.bin"}, 0,
     "    writing fw.bin.1                  1024 KBytes\n"
     "    writing fw.bin.2                  1024 KBytes\n"
     "    writing fw.bin.3                     0 KBytes\n"
     "    writing fw.bin.4                     0 KBytes\n",
     "warning: unknown format\n",
     {{"fw.bin.1", 1928, 1928 + mib},
      {"fw.bin.2", 1928 + mib, 1928 + 2 * mib + 1},
      {"fw.bin.3", 1928 + 2 * mib + 1, 1928 + 2 * mib + 1024},
      {"fw.bin.4", 0, 0}}},
    {"count_over_table", [] { return sized({10}).with_count(478); }, {"fw.bin"}, 1, "", "file format error\n", {}},
    {"size_checked_before_count", [] { return sized({10}).with_count(478).cut(-1); }, {"fw.bin"}, 1, "",
     "file size mismatch error\n", {}},
    // Partition 1 claims to end before it starts: an empty file and a negative figure.
    {"descending_offsets", [] { return sized({3000, 2000, 3000}).with_offset(2, 1928 + 3000 - 1536); },
     {"fw.bin"}, 0,
     "    writing fw.bin.1                     2 KBytes\n"
     "    writing fw.bin.2                    -1 KBytes\n"
     "    writing fw.bin.3                     6 KBytes\n",
     "warning: unknown format\n", {{"fw.bin.1", 1928, 4928}, {"fw.bin.2", 0, 0}, {"fw.bin.3", 3392, 9928}}},
    // Offsets and total far past a 6 KB file: outputs hold only the bytes the
    // image has, never a 48 MB run of padding.
    {"offsets_past_the_end",
     [] { return sized({3000, 1000}).with_offset(1, 50'000'000).with_total(100'000'000); }, {"fw.bin"}, 0,
     "    writing fw.bin.1                 48826 KBytes\n"
     "    writing fw.bin.2                 48828 KBytes\n",
     "warning: file size mismatch\nwarning: unknown format\n",
     {{"fw.bin.1", 1928, 50'000'000}, {"fw.bin.2", 50'000'000, 100'000'000}}},
    // The image and one output open at a time, as before outputs were named
    // only once whole: naming one takes no second descriptor.
    {"descriptor_limit_of_5", image_builder::standard, {"fw.bin"}, 0, std_out, "", std_files(), {}, 5},
    // Without a second descriptor the output takes a name of its own before
    // its close; a close that fails leaves neither that name nor the output's.
    {"close_failing_without_a_second_descriptor", image_builder::standard, {"fw.bin"}, 1,
     std_out.substr(0, std_out.find("    writing system.img")), "close: Input/output error\n", std_files(2),
     {"FAULT_NO_DUP=1", "FAULT_CLOSE=recovery.img"}},
    // What another run into the same folder puts at an output's name after
    // its removal is replaced when the output gets the name: a file, and a
    // symbolic link, replaced as a name and never followed (elsewhere/passwd
    // stays as it was).
    {"file_planted_at_the_name", image_builder::standard, {"fw.bin"}, 0, std_out, "", std_files(),
     {"FAULT_PLANT=mbr-xboot.bin"}},
    {"symlink_planted_at_the_name", image_builder::standard, {"fw.bin"}, 0, std_out, "", std_files(),
     {"FAULT_PLANT=boot.img", "FAULT_PLANT_TO=elsewhere/passwd"}, 0, make_elsewhere},
    {"file_planted_at_the_name_without_a_second_descriptor", image_builder::standard, {"fw.bin"}, 0, std_out,
     "", std_files(), {"FAULT_NO_DUP=1", "FAULT_PLANT=system.img"}},
    {"file_planted_at_the_name_of_a_named_new_file", image_builder::standard, {"fw.bin"}, 0, std_out, "",
     std_files(), {"FAULT_NO_TMPFILE=1", "FAULT_PLANT=vfat.bin"}},
};
// clang-format on

void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

class cli : public testing::TestWithParam<cli_case> {};

TEST_P(cli, behaves_as_documented)
{
    const cli_case& c = GetParam();
    if (!c.faults.empty() && shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    if (c.nofile && emulated())
        GTEST_SKIP() << "the emulator takes descriptors of its own under the tool's limit";
    sandbox box;
    const bytes file = box.place_image(c.image);
    if (c.setup)
        c.setup(box.dir);
    const auto before = box.files();
    run_options o;
    o.nofile = c.nofile;
    // Under the limit, a descriptor the test runner leaves open (ctest passes
    // one on) would take a number the tool has to itself at the shell.
    for (int fd = 3; fd < static_cast<int>(c.nofile); fd++)
        o.closed.push_back(fd);
    o.env = c.faults;
    if (!c.faults.empty())
        o.env.push_back("LD_PRELOAD=" + shim_path());
    const run_result r = box.run(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);

    auto want = before;
    for (const want_file& f : c.files) {
        const auto from = std::min(std::size_t(f.from), file.size());
        const auto to = std::min(std::size_t(f.to), file.size());
        want[f.name] = from < to ? bytes(file.begin() + long(from), file.begin() + long(to)) : bytes{};
    }
    const auto after = box.files();
    EXPECT_EQ(after.size(), want.size());
    for (const auto& [name, content] : want) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_TRUE(after.at(name) == content)
            << name << ": " << after.at(name).size() << " bytes, want " << content.size();
    }
}

INSTANTIATE_TEST_SUITE_P(table, cli, testing::ValuesIn(cli_cases),
                         [](const testing::TestParamInfo<cli_case>& i) { return std::string(i.param.name); });

// A command line of one of the commands beside the unpacker, and what it
// must do whatever POSIXLY_CORRECT says: the status, how standard output
// starts, standard error whole, and a file it must leave.
struct command_line_case {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out_start, err;
    const char* made;
};

const std::string pack_usage_lines = "usage: tarnifex-pack [-f] [--like ORIGINAL] OUTPUT [PART...]\n"
                                     "       tarnifex-pack [-f] [--like ORIGINAL] OUTPUT NAME=FILE...\n";
const std::string no_partition_dash_2 =
    "tarnifex-cat: no partition -2 in fw.bin: its partitions are 1 to 7, or by "
    "name mbr-xboot.bin, boot.img, recovery.img, system.img, userdata.img, "
    "cache.bin, vfat.bin\n";
const std::string notimage_kept = "tarnifex-pack: the file that was notimage is now notimage~\n";

// clang-format off
const std::vector<command_line_case> command_line_cases = {
    // Options after the operands.
    {"list_options_after_the_image", "tarnifex-list", list_args({"fw.bin", "--json", "-b"}), 0, "{", "", nullptr},
    {"cat_version_after_the_operands", "tarnifex-cat", {"fw.bin", "2", "--version"}, 0, "tarnifex-cat ", "", nullptr},
    {"cat_double_dash_still_ends_the_options", "tarnifex-cat", {"fw.bin", "--", "-2"}, 2, "", no_partition_dash_2, nullptr},
    {"pack_like_after_the_replacement", "tarnifex-pack", {"new.bin", "2=x", "--like", "fw.bin"}, 0,
     "    packing mbr-xboot.bin", "", "new.bin"},
    {"pack_force_after_the_parts", "tarnifex-pack", {"notimage", "x", "--force"}, 0, "    packing x", notimage_kept,
     "notimage~"},
    {"mount_help_after_the_operands", "tarnifex-mount", {"missing.bin", "mnt", "--help"}, 0,
     "usage: tarnifex-mount", "", nullptr},
    {"mount_writable_after_the_operands", "tarnifex-mount", {"missing.bin", "mnt", "-w"}, 2, "",
     "tarnifex-mount: missing.bin: No such file or directory\n", nullptr},
    {"diff_quiet_between_the_images", "tarnifex-diff", {"fw.bin", "-q", "x"}, 2, "",
     "tarnifex-diff: x: 10 bytes, shorter than the 1928-byte header\n", nullptr},
    // Long options by a start that names no other.
    {"list_json_cut_short", "tarnifex-list", list_args({"--js", "fw.bin"}), 0, "{", "", nullptr},
    {"list_bytes_cut_short", "tarnifex-list", list_args({"fw.bin", "--by"}), 0, "fw.bin: 22608 bytes, ", "", nullptr},
    {"cat_version_cut_short", "tarnifex-cat", {"--vers"}, 0, "tarnifex-cat ", "", nullptr},
    {"cat_help_cut_short", "tarnifex-cat", {"--he"}, 0, "usage: tarnifex-cat IMAGE PART\n", "", nullptr},
    {"pack_like_cut_short", "tarnifex-pack", {"new.bin", "2=x", "--li", "fw.bin"}, 0, "    packing mbr-xboot.bin", "",
     "new.bin"},
    {"pack_like_cut_short_with_its_argument", "tarnifex-pack", {"--li=fw.bin", "new.bin", "2=x"}, 0,
     "    packing mbr-xboot.bin", "", "new.bin"},
    {"pack_force_cut_short", "tarnifex-pack", {"notimage", "x", "--fo"}, 0, "    packing x", notimage_kept, "notimage~"},
    {"mount_options_cut_short", "tarnifex-mount", {"--wr", "--fore", "--vers"}, 0, "tarnifex-mount ", "", nullptr},
    {"diff_json_cut_short", "tarnifex-diff", {"fw.bin", "fw.bin", "--js"}, 0, "{", "", nullptr},
    // A start that names none, or more than the whole name, is no option.
    {"list_a_start_of_nothing", "tarnifex-list", {"fw.bin", "--jsn"}, 64, "",
     "usage: tarnifex-list [-b] [-l] [-S] [--json] IMAGE [NAME]\n", nullptr},
    {"pack_more_than_the_whole_name", "tarnifex-pack", {"--likes", "fw.bin", "new.bin", "2=x"}, 64, "", pack_usage_lines,
     nullptr},
    {"cat_more_than_the_whole_name", "tarnifex-cat", {"--versions"}, 64, "", "usage: tarnifex-cat IMAGE PART\n", nullptr},
};
// clang-format on

// Each command reads its command line one way, options anywhere, whatever
// the environment says: POSIXLY_CORRECT would have glibc stop at the first
// operand, taking the options after it for operands.
TEST(cli, every_command_reads_options_anywhere_whatever_posixly_correct_says)
{
    for (const command_line_case& c : command_line_cases) {
        for (const bool posixly : {false, true}) {
            const std::string what = std::string(c.name) + (posixly ? ", POSIXLY_CORRECT=1" : "");
            sandbox box;
            image_builder::standard().write((box.dir / "fw.bin").string());
            const bytes x = pattern(10, 1);
            std::ofstream(box.dir / "x", std::ios::binary)
                .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size()));
            std::ofstream(box.dir / "notimage") << "notes\n";
            run_options o;
            o.tool = c.tool;
            if (posixly)
                o.env = {"POSIXLY_CORRECT=1"};
            const run_result r = box.run(c.args, o);
            EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
            EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << what << ": " << r.out;
            EXPECT_EQ(r.err, c.err) << what;
            if (c.made) {
                EXPECT_TRUE(fs::exists(box.dir / c.made)) << what;
            }
        }
    }
    // And each says so in its --help.
    for (const char* tool :
         {"tarnifex-list", "tarnifex-cat", "tarnifex-pack", "tarnifex-mount", "tarnifex-diff"}) {
        sandbox box;
        run_options o;
        o.tool = tool;
        const run_result r = box.run({"--help"}, o);
        EXPECT_EQ(r.status, 0) << tool;
        EXPECT_NE(r.out.find("\nOptions may come before, between or after the operands, whatever\n"
                             "POSIXLY_CORRECT says; \"--\" ends them. A long option may be cut to any start\n"
                             "that names no other (--vers for --version).\n"),
                  std::string::npos)
            << tool << ": " << r.out;
    }
}

// The table as read_command_line takes it, with two long options that
// start alike, as no command has yet: a start they share names neither.
const cli_command two_alike = {
    "alike", {"X"}, {{'a', "long", nullptr, "a"}, {'b', "lost", nullptr, "b"}}, 1, 2, "", "", "",
};

std::string read_alike(std::vector<std::string> args)
{
    args.insert(args.begin(), "alike");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string taken;
    const std::vector<std::string> operands =
        read_command_line(static_cast<int>(args.size()), argv.data(), two_alike,
                          [&](const cli_option& o, const char*) { taken += o.letter; });
    for (const std::string& operand : operands)
        taken += " " + operand;
    return taken;
}

TEST(cli, a_start_two_long_options_share_is_a_usage_error)
{
    EXPECT_EQ(read_alike({"--lon", "x", "--los", "-a"}), "aba x");
    EXPECT_EQ(read_alike({"x", "--", "--lo"}), " x --lo");
    EXPECT_EXIT(read_alike({"--lo", "x"}), testing::ExitedWithCode(64),
                "^usage: alike \\[-a\\] \\[-b\\] X\n$");
    EXPECT_EXIT(read_alike({"x", "--l"}), testing::ExitedWithCode(64),
                "^usage: alike \\[-a\\] \\[-b\\] X\n$");
}

// Each form at the narrowest terminal that takes it, and one column less:
// a line as wide as the terminal would reach its last column and wrap.
TEST(progress, keeps_the_longest_form_that_stops_short_of_the_last_column)
{
    const std::string full = "tarnifex-pack: 512 MiB of 1.0 GiB, 403 MiB/s";
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {200, full},
        {45, full},
        {44, "tarnifex-pack: 512 MiB of 1.0 GiB"},
        {34, "tarnifex-pack: 512 MiB of 1.0 GiB"},
        {33, "tarnifex-pack: 512 MiB"},
        {23, "tarnifex-pack: 512 MiB"},
        {22, "512 MiB"},
        {20, "512 MiB"},
        {19, ""},
        {0, ""},
    };
    for (const auto& [columns, line] : cases)
        EXPECT_EQ(progress_line("tarnifex-pack", 512 * mib, 1024 * mib, 403.0 * mib, columns), line)
            << columns;
    // The amounts at their widest still fit at 20 columns.
    EXPECT_EQ(progress_line("tarnifex-cat", 1023 * mib + 1023 * std::int64_t{1024}, 4 * mib, 1.0, 20),
              "1024 MiB");
}

bytes range(const bytes& b, std::size_t from, std::size_t to)
{
    return bytes(b.begin() + long(from), b.begin() + long(to));
}

TEST(cli, usage_names_the_tool_whatever_it_was_started_as)
{
    sandbox box;
    run_options o;
    o.argv0 = "/some/where/fwsplit";
    const run_result r = box.run({}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: tarnifex VT72xxx.bin \n");
}

// Positioning a pipe fails first and leaves its error number behind; the
// report of the short header read must still say "Success".
TEST(cli, a_short_header_from_a_pipe_reads_success)
{
    sandbox box;
    run_options o;
    o.stdin_pipe = true;
    o.stdin_data = "WUG";
    const run_result r = box.run({"/dev/stdin"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read: Success\n");
}

TEST(cli, image_read_from_a_pipe_has_no_size_to_check)
{
    sandbox box;
    const bytes img = image_builder::standard().build();
    run_options o;
    o.stdin_pipe = true;
    o.stdin_data.assign(img.begin(), img.begin() + 1928);
    const run_result r = box.run({"/dev/stdin"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "file size mismatch error\n");
    EXPECT_TRUE(box.files().empty());
}

TEST(cli, standard_outputs_go_to_the_current_folder_numbered_ones_beside_the_image)
{
    sandbox box;
    fs::create_directories(box.dir / "in" / "deep");
    fs::create_directories(box.dir / "out");
    image_builder::standard().write((box.dir / "in/std.bin").string());
    sized({700, 300}).write((box.dir / "in/deep/two.bin").string());

    EXPECT_EQ(box.run({"../in/std.bin"}, {}, "out").status, 0);
    const run_result r = box.run({"../in/deep/two.bin"}, {}, "out");
    EXPECT_EQ(r.status, 0);
    // A name of exactly 20 characters: no padding, one space before the figure.
    EXPECT_EQ(r.out, "    writing ../in/deep/two.bin.1         0 KBytes\n"
                     "    writing ../in/deep/two.bin.2         0 KBytes\n");

    const auto files = box.files();
    for (const auto& n : std_names)
        EXPECT_TRUE(files.count("out/" + n)) << n;
    EXPECT_EQ(files.at("in/deep/two.bin.1"), pattern(700, 100));
    EXPECT_EQ(files.at("in/deep/two.bin.2"), pattern(300, 101));
    EXPECT_EQ(files.size(), 2 + 7 + 2u);
}

TEST(cli, outputs_replace_old_files_and_get_mode_0644)
{
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    // An old output that is a hard link to a user's file: removing the name
    // first leaves the user's file alone.
    std::ofstream(box.dir / "keep.txt") << "precious";
    fs::create_hard_link(box.dir / "keep.txt", box.dir / "boot.img");
    std::ofstream(box.dir / "cache.bin") << std::string(100000, 'x');
    chmod((box.dir / "cache.bin").c_str(), 0600);

    EXPECT_EQ(box.run({"fw.bin"}).status, 0);
    EXPECT_EQ(text(box.dir / "keep.txt"), "precious");
    EXPECT_EQ(slurp(box.dir / "boot.img"), image_builder::standard().parts[1]);
    EXPECT_EQ(slurp(box.dir / "cache.bin"), image_builder::standard().parts[5]);
    for (const auto& n : std_names) {
        struct stat st {};
        ASSERT_EQ(lstat((box.dir / n).c_str(), &st), 0) << n;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << n;
        EXPECT_EQ(st.st_nlink, 1u) << n;
    }
}

TEST(cli, a_full_table_is_extracted)
{
    sandbox box;
    const image_builder img = sized(std::vector<std::size_t>(477, 3));
    img.write((box.dir / "fw.bin").string());
    const run_result r = box.run({"fw.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: unknown format\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 477);
    const auto files = box.files();
    EXPECT_EQ(files.size(), 1 + 477u);
    // The last partition ends at total_size, past the table's last entry.
    EXPECT_EQ(files.at("fw.bin.477"), img.parts[476]);
    EXPECT_EQ(files.at("fw.bin.1"), img.parts[0]);
}

TEST(cli, a_long_name_pushes_the_figure_right)
{
    sandbox box;
    const std::string name = "firmware-download-2026.bin";
    sized({5000}).write((box.dir / name).string());
    const run_result r = box.run({name});
    EXPECT_EQ(r.out, "    writing firmware-download-2026.bin.1         4 KBytes\n");
}

TEST(cli, names_are_never_cut_and_a_refused_one_is_reported)
{
    sandbox box;
    // Deeper than 1024 bytes of path, and a last component that outgrows the
    // system's limit of 255 at the tenth partition.
    fs::path sub;
    for (int i = 0; i < 12; i++)
        sub /= std::string(100, char('a' + i));
    fs::create_directories(box.dir / sub);
    const std::string image = (sub / std::string(251, 'f')).string() + ".b";
    sized(std::vector<std::size_t>(10, 10)).write((box.dir / image).string());

    const run_result r = box.run({image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "warning: unknown format\ncreat: File name too long\n");
    const auto files = box.files();
    for (int i = 1; i <= 9; i++)
        EXPECT_TRUE(files.count(image + "." + std::to_string(i))) << i;
    EXPECT_EQ(files.size(), 1 + 9u);
}

TEST(cli, never_removes_the_image_it_reads)
{
    sandbox box;
    const image_builder img = image_builder::standard();
    img.write((box.dir / "system.img").string());

    const run_result r = box.run({"system.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "image overwrite error\n");
    EXPECT_EQ(r.out.substr(0, r.out.find("    writing system.img")),
              std_out.substr(0, std_out.find("    writing system.img")));
    EXPECT_EQ(slurp(box.dir / "system.img"), img.build());
    EXPECT_EQ(slurp(box.dir / "recovery.img"), img.parts[2]);
    EXPECT_EQ(box.files().size(), 4u);
}

TEST(cli, never_removes_the_image_through_a_hard_link)
{
    sandbox box;
    const image_builder img = image_builder::standard();
    img.write((box.dir / "fw.bin").string());
    fs::create_hard_link(box.dir / "fw.bin", box.dir / "boot.img");

    const run_result r = box.run({"fw.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "image overwrite error\n");
    EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build());
    EXPECT_EQ(slurp(box.dir / "mbr-xboot.bin"), img.parts[0]);
}

TEST(cli, a_symlink_to_the_image_is_only_a_name)
{
    sandbox box;
    const image_builder img = image_builder::standard();
    fs::create_directory(box.dir / "dl");
    img.write((box.dir / "dl/fw.bin").string());
    fs::create_symlink("dl/fw.bin", box.dir / "system.img");

    const run_result r = box.run({"system.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::is_symlink(box.dir / "system.img"));
    EXPECT_EQ(slurp(box.dir / "system.img"), img.parts[3]);
    EXPECT_EQ(slurp(box.dir / "dl/fw.bin"), img.build());
}

// A run cut short while an output is written, by a failing write or by a
// signal, leaves the outputs before it whole and nothing of that one: no file
// under its name, and no new file beside it, unnamed or, where the file
// system can't make unnamed files, named.
TEST(cli, a_run_cut_short_leaves_no_partial_output)
{
    struct cut {
        const char* what;
        std::function<void(run_options&)> set;
        int status;
        std::string err;
        // The outputs written whole before it, and the progress lines.
        std::size_t whole;
        std::string out;
    };
    // system.img, 10000 bytes, is the first partition over the limit.
    const std::string up_to_system = std_out.substr(0, std_out.find("    writing userdata.img"));
    const std::vector<cut> cuts = {
        {"a full file system", [](run_options& o) { o.fsize = 6000; }, 1, "write: File too large\n", 3,
         up_to_system},
        {"a file-size limit's signal",
         [](run_options& o) {
             o.fsize = 6000;
             o.ignore_xfsz = false;
         },
         128 + SIGXFSZ, "", 3, up_to_system},
        {"progress to a closed pipe", [](run_options& o) { o.stdout_broken_pipe = true; }, 128 + SIGPIPE, "",
         0, ""},
    };
    const image_builder img = image_builder::standard();
    for (const cut& c : cuts) {
        for (const bool named : {false, true}) {
            if (named && shim_path().empty())
                continue;
            const std::string how = std::string(c.what) + (named ? ", named" : "");
            sandbox box;
            img.write((box.dir / "fw.bin").string());
            run_options o;
            c.set(o);
            if (named)
                o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_NO_TMPFILE=1"};
            const run_result r = box.run({"fw.bin"}, o);
            EXPECT_EQ(r.status, c.status) << how;
            EXPECT_EQ(r.err, c.err) << how;
            EXPECT_EQ(r.out, c.out) << how;
            std::vector<std::string> want = {"fw.bin"};
            for (std::size_t i = 0; i < c.whole; i++) {
                want.push_back(std_names[i]);
                EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i] << ", " << how;
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(box.names(), want) << how;
        }
    }
}

// Sparse files, so only the header and a few KB are ever written.
TEST(cli, partitions_beyond_2_gib_are_extracted)
{
    sandbox box;
    const std::uint32_t total = 0xFFFFF000u;
    const long p0 = long(total) - 8000;
    const long p1 = long(total) - 3000;
    sized({})
        .with_count(2)
        .with_offset(0, std::uint32_t(p0))
        .with_offset(1, std::uint32_t(p1))
        .with_total(total)
        .write((box.dir / "big.bin").string());
    const bytes a = pattern(5000, 7);
    const bytes b = pattern(3000, 8);
    {
        std::fstream f(box.dir / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(p0);
        f.write(reinterpret_cast<const char*>(a.data()), long(a.size()));
        f.write(reinterpret_cast<const char*>(b.data()), long(b.size()));
    }
    ASSERT_EQ(fs::file_size(box.dir / "big.bin"), total);

    const run_result r = box.run({"big.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: unknown format\n");
    EXPECT_EQ(r.out, "    writing big.bin.1                    4 KBytes\n"
                     "    writing big.bin.2                    2 KBytes\n");
    EXPECT_EQ(slurp(box.dir / "big.bin.1"), a);
    EXPECT_EQ(slurp(box.dir / "big.bin.2"), b);
}

TEST(cli, an_image_of_4_gib_is_refused)
{
    sandbox box;
    // total_size 0 is the file's length cut to 32 bits: it must not pass.
    image_builder::standard().with_total(0).write((box.dir / "huge.bin").string());
    fs::resize_file(box.dir / "huge.bin", 1ULL << 32);

    const run_result r = box.run({"huge.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "file size mismatch error\n");
    EXPECT_EQ(box.names(), std::vector<std::string>{"huge.bin"});
}

// Started without some standard descriptors, the image and then each output
// would take their numbers, and the progress lines would land in the outputs.
TEST(cli, closed_standard_descriptors_leave_outputs_and_image_clean)
{
    const image_builder img = image_builder::standard();
    for (const std::vector<int>& closed : {std::vector<int>{0, 1}, {1}, {0, 1, 2}}) {
        sandbox box;
        img.write((box.dir / "fw.bin").string());
        run_options o;
        o.closed = closed;
        const run_result r = box.run({"fw.bin"}, o);
        const std::string how = "closed: " + testing::PrintToString(closed);
        EXPECT_EQ(r.status, 0) << how;
        EXPECT_EQ(r.err, "") << how;
        for (std::size_t i = 0; i < 7; i++)
            EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i] << ", " << how;
        EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build()) << how;
    }
}

// A block device, unlike a file, refuses a position past its end; the last
// partition, declared there, still comes out empty, as it would from a file.
TEST(cli, a_partition_past_the_end_of_a_block_device_comes_out_empty)
{
    sandbox box;
    // 45 whole sectors: a loop device drops a last partial one.
    const image_builder img = image_builder::standard().with_offset(6, mib).with_total(2 * mib).cut(-432);
    const bytes file = img.build();
    ASSERT_EQ(file.size(), 45 * 512u);
    const fs::path backing = box.dir.parent_path() / "fw.bin";
    img.write(backing.string());
    const loop_device dev(backing, box.logs / "losetup");
    if (dev.path.empty())
        GTEST_SKIP() << dev.why_not;

    const run_result r = box.run({dev.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: file size mismatch\n");
    EXPECT_EQ(r.out, std_out.substr(0, std_out.find("    writing cache.bin")) +
                         "    writing cache.bin                 1005 KBytes\n"
                         "    writing vfat.bin                  1024 KBytes\n");
    const auto files = box.files();
    EXPECT_EQ(files.size(), 7u);
    for (std::size_t i = 0; i < 5; i++)
        EXPECT_EQ(files.at(std_names[i]), img.parts[i]) << std_names[i];
    // cache.bin now runs to the start of vfat.bin, which the device never reaches.
    EXPECT_EQ(files.at("cache.bin"), range(file, img.start(5), file.size()));
    EXPECT_EQ(files.at("vfat.bin"), bytes{});
}

// A symlink that can't be removed from an output's name is never followed,
// wherever it points: to the image, to a file elsewhere, or nowhere yet.
TEST(cli, a_symlink_that_cannot_be_removed_is_never_followed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "an append-only folder needs root";
    const std::string chattr = find_system_tool("chattr");
    if (chattr.empty())
        GTEST_SKIP() << "chattr (e2fsprogs) is missing";
    const image_builder img = image_builder::standard();
    for (const char* target : {"../fw.bin", "../elsewhere/passwd", "../elsewhere/planted"}) {
        sandbox box;
        img.write((box.dir / "fw.bin").string());
        fs::create_directories(box.dir / "elsewhere");
        std::ofstream(box.dir / "elsewhere/passwd") << "root:x:0:0\n";
        fs::create_directory(box.dir / "out");
        fs::create_symlink(target, box.dir / "out/boot.img");
        // Append-only (chattr +a): names can be added to the folder but, even
        // by root, none removed, as in someone else's sticky folder.
        const std::string out = (box.dir / "out").string();
        system_change locked({chattr, "+a", out}, box.logs / "chattr");
        if (!locked.ok)
            GTEST_SKIP() << "this file system has no append-only folders: " << locked.out;
        locked.undo_with({chattr, "-a", out});

        const run_result r = box.run({"../fw.bin"}, {}, "out");
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, "creat: Too many levels of symbolic links\n") << target;
        EXPECT_EQ(r.out, std_out.substr(0, std_out.find("    writing boot.img"))) << target;
        EXPECT_EQ(slurp(box.dir / "out/mbr-xboot.bin"), img.parts[0]) << target;
        EXPECT_TRUE(fs::is_symlink(box.dir / "out/boot.img")) << target;
        EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build()) << target;
        EXPECT_EQ(text(box.dir / "elsewhere/passwd"), "root:x:0:0\n") << target;
        EXPECT_FALSE(fs::exists(fs::symlink_status(box.dir / "elsewhere/planted"))) << target;
    }
}

// Faults the file system won't produce on demand come from a shim preloaded
// into a dynamically linked build of the tool.
class faults : public testing::Test {
  protected:
    void SetUp() override
    {
        const std::string shim = shim_path();
        if (shim.empty())
            GTEST_SKIP() << "no fault shim in this build";
        preload = "LD_PRELOAD=" + shim;
        img.write((box.dir / "fw.bin").string());
    }

    run_result run(std::vector<std::string> env, run_options o = {})
    {
        o.env = std::move(env);
        o.env.push_back(preload);
        return box.run({"fw.bin"}, o);
    }

    sandbox box;
    image_builder img = image_builder::standard();
    std::string preload;
};

TEST_F(faults, short_reads_and_writes_are_continued)
{
    const run_result r = run({"FAULT_SHORT_READ=100", "FAULT_SHORT_WRITE=77"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std_out);
    for (std::size_t i = 0; i < 7; i++)
        EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i];
}

TEST_F(faults, a_failing_read_is_reported)
{
    // The second partition's first chunk of 1 MiB is copied; reading its next one fails.
    img = sized({1000, mib + 5000, 1000});
    img.write((box.dir / "fw.bin").string());
    const run_result r = run({"FAULT_READ_AT=" + std::to_string(img.start(1) + mib + 10)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "warning: unknown format\nread: Input/output error\n");
    EXPECT_EQ(r.out, "    writing fw.bin.1                     0 KBytes\n"
                     "    writing fw.bin.2                  1028 KBytes\n");
    EXPECT_EQ(slurp(box.dir / "fw.bin.1"), img.parts[0]);
    EXPECT_EQ(box.names(), (std::vector<std::string>{"fw.bin", "fw.bin.1"}));
}

// A file that could not be closed may not hold what was written: it never
// gets the output's name. An unnamed file has no name for the shim to know
// it by, so the new file is a named one here.
TEST_F(faults, a_failing_close_is_reported_and_the_output_never_appears)
{
    const run_result r = run({"FAULT_CLOSE=recovery.img", "FAULT_NO_TMPFILE=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "close: Input/output error\n");
    EXPECT_EQ(r.out, std_out.substr(0, std_out.find("    writing system.img")));
    for (std::size_t i = 0; i < 2; i++)
        EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i];
    EXPECT_EQ(box.names(), (std::vector<std::string>{"boot.img", "fw.bin", "mbr-xboot.bin"}));
}

// A symlink still at an output's name when it is created (its removal failed,
// or it was planted after) is never followed, wherever it points.
TEST_F(faults, an_unremovable_symlink_is_never_written_through)
{
    fs::create_directory(box.dir / "elsewhere");
    std::ofstream(box.dir / "elsewhere/passwd") << "root:x:0:0\n";
    const std::string first_line = std_out.substr(0, std_out.find("    writing boot.img"));
    for (const char* target : {"fw.bin", "elsewhere/passwd", "elsewhere/planted"}) {
        fs::remove(box.dir / "boot.img");
        fs::create_symlink(target, box.dir / "boot.img");
        const run_result r = run({"FAULT_UNLINK=1"});
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, "creat: Too many levels of symbolic links\n") << target;
        EXPECT_EQ(r.out, first_line) << target;
        EXPECT_TRUE(fs::is_symlink(box.dir / "boot.img")) << target;
        EXPECT_EQ(slurp(box.dir / "mbr-xboot.bin"), img.parts[0]) << target;
    }
    EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build());
    EXPECT_EQ(text(box.dir / "elsewhere/passwd"), "root:x:0:0\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.dir / "elsewhere/planted")));
}

// Without standard input and error, the image would be descriptor 0, such a
// symlink to it would be opened as descriptor 2, and the report of the failure
// would be written there: over the image's header.
TEST_F(faults, no_message_reaches_the_image_through_a_closed_stderr)
{
    fs::create_symlink("fw.bin", box.dir / "boot.img");
    run_options o;
    o.closed = {0, 2};
    const run_result r = run({"FAULT_UNLINK=1"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std_out.substr(0, std_out.find("    writing boot.img")));
    EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build());
    EXPECT_EQ(slurp(box.dir / "mbr-xboot.bin"), img.parts[0]);
}

TEST_F(faults, without_dev_null_a_closed_descriptor_ends_the_run_silently)
{
    run_options o;
    o.closed = {0};
    const run_result r = run({"FAULT_NO_DEVNULL=1"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.names(), std::vector<std::string>{"fw.bin"});
}

// A new output is empty already; only one that still holds bytes is truncated.
TEST_F(faults, a_new_output_is_never_truncated)
{
    const run_result r = run({"FAULT_FTRUNCATE=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < 7; i++)
        EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i];
}

// A named pipe left at an output's name, where its removal failed, gets the
// usual creat report instead of blocking the run for ever; a file planted at
// a name just freed, before the output's new file is made, is replaced as the
// old output would have been, and the run goes on.
TEST_F(faults, a_named_pipe_is_reported_and_a_file_planted_at_a_freed_name_replaced)
{
    const std::string first_line = std_out.substr(0, std_out.find("    writing boot.img"));
    ASSERT_EQ(mkfifo((box.dir / "boot.img").c_str(), 0644), 0);
    run_options o;
    o.timeout = 20;
    run_result r = run({"FAULT_UNLINK=1"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "creat: No such device or address\n");
    EXPECT_EQ(r.out, first_line);
    EXPECT_TRUE(fs::is_fifo(box.dir / "boot.img"));

    fs::remove(box.dir / "boot.img");
    fs::remove(box.dir / "mbr-xboot.bin");
    std::ofstream(box.dir / "boot.img") << "planted";
    r = run({"FAULT_UNLINK=keep"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std_out);
    for (std::size_t i = 0; i < 7; i++)
        EXPECT_EQ(slurp(box.dir / std_names[i]), img.parts[i]) << std_names[i];
    EXPECT_EQ(box.files().size(), 8u);
}

TEST_F(faults, an_old_output_that_cannot_be_removed_is_overwritten)
{
    std::ofstream(box.dir / "recovery.img") << std::string(50000, 'x');
    const run_result r = run({"FAULT_UNLINK=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(box.dir / "recovery.img"), img.parts[2]);
}

TEST_F(faults, no_buffer_means_no_file_is_touched)
{
#ifdef TARNIFEX_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator can't be made to fail";
#endif
    std::ofstream(box.dir / "mbr-xboot.bin") << "old";
    const run_result r = run({"FAULT_ALLOC=1048576"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "buffer allocate error\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(text(box.dir / "mbr-xboot.bin"), "old");
    EXPECT_EQ(box.files().size(), 2u);
}

} // namespace
