// formats_test.cpp - what tarnifex-list names in partitions made by the tools firmware
// is made with: one image holding one partition of each format, and a realistic image
#include "image_builder.h"
#include "sandbox.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct format_row {
    const char* name;
    /// The tools the recipe needs; the row is skipped where one is missing.
    std::vector<std::string> tools;
    /// Shell commands that write the partition to ./part; none for bytes
    /// that mean nothing.
    std::string recipe;
    /// What libblkid must find ("" for nothing), and words libmagic's
    /// description must hold ("" for no description).
    std::string type, label, uuid, words;
    /// The TYPE column where it is neither libblkid's type nor the
    /// description's first words: a sparse image's names what it expands to.
    std::string shown{};
    /// What --long shows below the row where that is the listing's own
    /// reading rather than libmagic's description: a boot image's header.
    std::string below{};
};

void PrintTo(const format_row& r, std::ostream* os) { *os << r.name; }

const std::string ubi_ini =
    "printf '[ubifs]\\nmode=ubi\\nimage=ubifs.img\\nvol_id=0\\nvol_size=4MiB\\nvol_type=dynamic\\n"
    "vol_name=rootfs\\nvol_flags=autoresize\\n' >ubi.ini";

// clang-format off
const std::vector<format_row> format_rows = {
    {"android_boot_image", {"mkbootimg"},
     "mkbootimg --kernel kernel --ramdisk ramdisk --base 0x10000000 --pagesize 2048 "
     "--cmdline 'console=ttyS0 quiet' -o part", "", "", "", "Android bootimg", "",
     "Android boot image, header version 0, page size 2048 base 0x10000000, kernel offset 0x00008000"},
    {"android_sparse_image", {"mkfs.ext4", "img2simg"},
     "mkfs.ext4 -q -F -L sysimg -d tree raw.ext4 8M && img2simg raw.ext4 part", "", "sysimg", "",
     "Android sparse image", "ext4 (sparse)"},
    // Its description holds a date: the probe must have its time zone before the filter.
    {"u_boot_legacy_image", {"mkimage"},
     "mkimage -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n demo-kernel -d kernel part >/dev/null",
     "", "", "", "u-boot legacy uImage"},
    {"device_tree_blob", {"dtc"}, "printf '/dts-v1/;\\n/ { model = \"demo\"; };\\n' >t.dts && dtc -q -O dtb -o part t.dts",
     "", "", "", "Device Tree Blob"},
    {"gzip", {"gzip"}, "gzip -9 -n -c kernel >part", "", "", "", "gzip compressed data"},
    {"xz", {"xz"}, "xz -c kernel >part", "", "", "", "XZ compressed data"},
    {"lz4", {"lz4"}, "lz4 -q -c kernel >part", "", "", "", "LZ4 compressed data"},
    {"cpio", {"cpio"}, "(cd tree && find . | cpio -o -H newc --quiet) >part", "", "", "", "cpio archive"},
    {"squashfs", {"mksquashfs"}, "mksquashfs tree part -quiet -noappend >/dev/null", "squashfs", "", "",
     "Squashfs filesystem"},
    {"cramfs", {"mkfs.cramfs"}, "mkfs.cramfs -n firmware tree part >/dev/null", "cramfs", "firmware", "",
     "Compressed ROM File System"},
    {"erofs", {"mkfs.erofs"}, "mkfs.erofs part tree >/dev/null 2>&1", "erofs", "", "", "EROFS filesystem"},
    {"jffs2", {"mkfs.jffs2"}, "mkfs.jffs2 -r tree -o part -e 0x10000", "", "", "", "jffs2 filesystem"},
    {"ubifs", {"mkfs.ubifs"}, "mkfs.ubifs -r tree -m 2048 -e 126976 -c 100 -o part", "ubifs", "", "", "UBIfs image"},
    {"ubi", {"mkfs.ubifs", "ubinize"},
     "mkfs.ubifs -r tree -m 2048 -e 126976 -c 100 -o ubifs.img && " + ubi_ini + " && ubinize -o part -m 2048 -p 128KiB ubi.ini",
     "ubi", "", "", "UBI image"},
    {"ext4", {"mkfs.ext4"}, "mkfs.ext4 -q -F -L sysroot -U 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d -d tree part 4M",
     "ext4", "sysroot", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "ext4 filesystem"},
    {"fat", {"mkfs.vfat"}, "mkfs.vfat -n FIRMWARE -i 1234abcd -C part 2048 >/dev/null", "vfat", "FIRMWARE", "1234-ABCD",
     "FAT (12 bit)"},
    {"elf_executable", {}, "cp /bin/true part", "", "", "", "ELF"},
    {"random_bytes", {}, "", "", "", "", ""},
};
// clang-format on

// The tools' folders, sbin included, for the recipes and for finding them.
const std::string tool_path_env = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string missing_tool(const std::vector<std::string>& tools)
{
    for (const std::string& t : tools)
        if (find_system_tool(t).empty())
            return t;
    return "";
}

// Runs a recipe in dir; the first line it printed where it failed.
std::string make(const fs::path& dir, const std::string& recipe, const fs::path& log)
{
    const auto [ok, out] = run_tool(
        {"/usr/bin/env", tool_path_env, "/bin/sh", "-c", "cd '" + dir.string() + "' && " + recipe}, log);
    return ok ? "" : "failed: " + out;
}

// A folder of files, a kernel and a ramdisk for the recipes to work from.
std::string make_inputs(const fs::path& dir, const fs::path& log)
{
    return make(dir,
                "mkdir -p tree/etc tree/bin && printf 'build=demo\\n' >tree/etc/build.prop && "
                "yes kernel | head -c 100000 >kernel && yes ramdisk | head -c 20000 >ramdisk && "
                "cp kernel tree/bin/blob",
                log);
}

// One image holds a partition of each format whose tools are here; it is
// listed once, as JSON and as the long table.
class formats : public testing::TestWithParam<format_row> {
  protected:
    static void SetUpTestSuite()
    {
        box = std::make_unique<sandbox>();
        const std::string inputs = make_inputs(box->dir, box->logs / "inputs");
        image_builder img;
        for (const format_row& r : format_rows) {
            const std::string tool = missing_tool(r.tools);
            if (!inputs.empty() || !tool.empty()) {
                skipped[r.name] =
                    !inputs.empty() ? "inputs " + inputs : tool + " is missing: run scripts/deps.sh test";
                continue;
            }
            fs::remove(box->dir / "part");
            const std::string failed = r.recipe.empty() ? "" : make(box->dir, r.recipe, box->logs / r.name);
            if (!failed.empty()) {
                skipped[r.name] = "the recipe " + failed;
                continue;
            }
            // Bytes that mean nothing to either library: fixed, so that the
            // row never meets a chance signature.
            index[r.name] = img.parts.size();
            img.parts.push_back(r.recipe.empty() ? pattern(30000, 2) : slurp(box->dir / "part"));
        }
        img.write((box->dir / "formats.bin").string());
        run_options o;
        o.tool = "tarnifex-list";
        listed = box->run(list_args({"--json", "formats.bin"}), o);
        table = box->run(list_args({"--long", "formats.bin"}), o);
    }

    static void TearDownTestSuite() { box.reset(); }

    static std::unique_ptr<sandbox> box;
    static std::map<std::string, std::string> skipped;
    static std::map<std::string, std::size_t> index;
    static run_result listed, table;
};

std::unique_ptr<sandbox> formats::box;
std::map<std::string, std::string> formats::skipped;
std::map<std::string, std::size_t> formats::index;
run_result formats::listed, formats::table;

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

TEST_P(formats, are_named_in_the_listing)
{
    const format_row& r = GetParam();
    if (skipped.count(r.name))
        GTEST_SKIP() << skipped.at(r.name);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_EQ(listed.err, "");
    const std::size_t i = index.at(r.name);
    const json doc = json::parse(listed.out);
    const json& p = doc.at("partitions").at(i);
    EXPECT_EQ(p.at("blkid_type"), or_null(r.type));
    // The type the table shows: libblkid's, else the description's first words.
    if (!r.shown.empty()) {
        EXPECT_EQ(p.at("type"), r.shown);
    } else if (!r.type.empty() || r.words.empty()) {
        EXPECT_EQ(p.at("type"), or_null(r.type));
    } else {
        const std::string description = p.at("description");
        EXPECT_EQ(p.at("type"), description.substr(0, description.find(','))) << p.dump();
    }
    EXPECT_EQ(p.at("label"), or_null(r.label));
    if (!r.uuid.empty()) {
        EXPECT_EQ(p.at("uuid"), r.uuid);
    }
    if (r.words.empty()) {
        EXPECT_TRUE(p.at("description").is_null()) << p.dump();
    } else {
        ASSERT_TRUE(p.at("description").is_string()) << p.dump();
        EXPECT_NE(p.at("description").get<std::string>().find(r.words), std::string::npos) << p.dump();
    }

    // The table names it in a word: libblkid's type, or the description's
    // first words; the long form gives the whole description below the row.
    const auto lines = lines_of(table.out);
    std::size_t row = 0;
    while (row < lines.size() &&
           lines[row].rfind(std::string(i + 1 < 10 ? " " : "") + std::to_string(i + 1) + " ", 0) != 0)
        row++;
    ASSERT_LT(row, lines.size()) << table.out;
    const std::string word = !r.shown.empty()  ? r.shown
                             : !r.type.empty() ? r.type
                             : r.words.empty() ? "-"
                                               : r.words;
    EXPECT_NE(lines[row].find(" " + word.substr(0, word.find(','))), std::string::npos) << lines[row];
    if (!r.words.empty()) {
        // The description below the row, wrapped to the width.
        std::string below;
        for (std::size_t k = row + 1; k < lines.size() && lines[k].rfind("   ", 0) == 0; k++)
            below += lines[k].substr(3) + " ";
        EXPECT_NE(below.find(r.below.empty() ? r.words : r.below), std::string::npos) << below;
    }
}

INSTANTIATE_TEST_SUITE_P(table, formats, testing::ValuesIn(format_rows),
                         [](const testing::TestParamInfo<format_row>& i) {
                             return std::string(i.param.name);
                         });

// The image a user meets: a partition table, boot and recovery images, an
// Android sparse system image, ext4 userdata and cache, FAT. Every partition
// is named in the table (the sparse image by what it expands to), and the
// boot and sparse images are described.
TEST(formats, a_realistic_image_is_named_throughout)
{
    const std::string tool = missing_tool({"sfdisk", "mkbootimg", "mkfs.ext4", "img2simg", "mkfs.vfat"});
    if (!tool.empty())
        GTEST_SKIP() << tool << " is missing: run scripts/deps.sh test";
    sandbox box;
    ASSERT_EQ(make_inputs(box.dir, box.logs / "inputs"), "");
    const std::string recipe =
        "truncate -s 64M disk && printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q disk && "
        "head -c 512 disk >mbr-xboot.bin && "
        "mkbootimg --kernel kernel --ramdisk ramdisk --cmdline 'console=ttyS0' -o boot.img && "
        "mkbootimg --kernel kernel --ramdisk ramdisk --cmdline 'recovery' -o recovery.img && "
        "mkfs.ext4 -q -F -L system -d tree system.raw 8M && img2simg system.raw system.img && "
        "mkfs.ext4 -q -F -L userdata userdata.img 2M && mkfs.ext4 -q -F -L cache cache.bin 1M && "
        "mkfs.vfat -n FIRMWARE -C vfat.bin 1024 >/dev/null";
    ASSERT_EQ(make(box.dir, recipe, box.logs / "parts"), "");
    image_builder img;
    for (const std::string& name : std_names)
        img.parts.push_back(slurp(box.dir / name));
    img.write((box.dir / "fw.bin").string());

    run_options o;
    o.tool = "tarnifex-list";
    const run_result t = box.run(list_args({"fw.bin"}), o);
    EXPECT_EQ(t.status, 0) << t.out;
    const auto lines = lines_of(t.out);
    ASSERT_EQ(lines.size(), 9u) << t.out;
    // Every line fits a terminal of 80 columns (not a terminal here: 80).
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
    const char* types[] = {"dos", "Android bootimg", "Android bootimg", "ext4 (sparse)", "ext4", "ext4",
                           "vfat"};
    for (std::size_t i = 0; i < 7; i++)
        EXPECT_NE(lines[i + 2].find(" " + std::string(types[i]) + " "), std::string::npos) << lines[i + 2];

    const json doc = json::parse(box.run(list_args({"--json", "fw.bin"}), o).out);
    const json& parts = doc.at("partitions");
    // JSON's type is the table's, and its byte counts are exact, as -b shows them.
    const auto exact = lines_of(box.run(list_args({"-b", "fw.bin"}), o).out);
    ASSERT_EQ(exact.size(), 9u);
    EXPECT_EQ(exact[0],
              "fw.bin: " + std::to_string(img.build().size()) + " bytes, 7 partitions (standard layout)");
    for (std::size_t i = 0; i < 7; i++) {
        EXPECT_EQ(parts[i].at("type"), types[i]);
        const std::string numbers = " " + parts[i].at("start").dump() + " " + parts[i].at("size").dump() +
                                    " " + parts[i].at("bytes_in_file").dump() + " ";
        std::string row = exact[i + 2];
        row.erase(std::unique(row.begin(), row.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                  row.end());
        EXPECT_NE(row.find(numbers), std::string::npos) << exact[i + 2];
    }
    EXPECT_NE(parts[1].at("description").get<std::string>().find("cmdline (console=ttyS0)"),
              std::string::npos);
    EXPECT_NE(parts[2].at("description").get<std::string>().find("cmdline (recovery)"), std::string::npos);
    EXPECT_NE(parts[3].at("description").get<std::string>().find("Android sparse image"), std::string::npos);
    EXPECT_EQ(parts[3].at("label"), "system");
    EXPECT_EQ(parts[4].at("label"), "userdata");
}

} // namespace
