// boot_test.cpp - the boot image opened by name, as a user meets it: mkbootimg's images with each part
// replaced or put back, the parts and ramdisk files tarnifex-cat writes, the packer's refusals, the
// partition's own length, the listing of a boot image and of a layer's inside, and the mount
#include "content_builder.h"
#include "cpio.h"
#include "image_builder.h"
#include "mount_point.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the standard layout keeps its two boot images.
constexpr std::size_t boot_slot = 1;
constexpr std::size_t recovery_slot = 2;

run_options boot_tool(const std::string& tool)
{
    run_options o;
    o.tool = tool;
    o.stdout_pipe = true;
    return o;
}

bytes boot_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes boot_out(const run_result& r) { return boot_bytes(r.out); }

run_result boot_cat(const sandbox& box, const std::string& image, const std::string& name)
{
    return box.run({image, name}, boot_tool("tarnifex-cat"));
}

run_result boot_pack(const sandbox& box, const std::vector<std::string>& args)
{
    return box.run(args, boot_tool("tarnifex-pack"));
}

run_result boot_list(const sandbox& box, const std::vector<std::string>& args)
{
    return box.run(list_args(args), boot_tool("tarnifex-list"));
}

std::size_t boot_pages(std::size_t n, std::size_t page) { return (n + page - 1) / page; }

// NAME=FILE for a layer of boot.img: "boot.img.kernel=kernel2".
std::string boot_replacement(const std::string& layer, const std::string& file)
{
    return "boot.img." + layer + "=" + file;
}

// Why the oracle can't be had here; empty where it can.
std::string boot_no_oracle()
{
    if (find_system_tool("mkbootimg").empty())
        return "mkbootimg is missing (scripts/deps.sh test installs it)";
    for (const char* tool : {"cpio", "gzip", "lz4", "xz", "sha1sum"})
        if (find_system_tool(tool).empty())
            return std::string(tool) + " is missing";
    return "";
}

// A shell command run in the box's work folder: whether it succeeded, and
// what it said on its standard error.
bool boot_shell(const sandbox& box, const std::string& command, std::string& why)
{
    const fs::path err = box.logs / "shell.err";
    const bool ok = run_tool({"/bin/sh", "-c",
                              "cd '" + box.dir.string() + "' && (" + command + ") 2>'" + err.string() + "'"},
                             box.logs / "shell.log")
                        .first;
    why = command + ": " + (fs::exists(err) ? text(err) : "");
    return ok;
}

// A ramdisk's tree as a boot image holds one: a property file, an init
// script, a folder with a file, an empty folder and a symbolic link.
void boot_tree(const sandbox& box, const std::string& tree, const std::string& prop)
{
    const fs::path t = box.dir / tree;
    fs::create_directories(t / "etc");
    fs::create_directories(t / "sbin");
    write_file(t / "default.prop", boot_bytes(prop));
    write_file(t / "init.rc", boot_bytes("on init\n    mkdir /dev/socket 0755\n"));
    write_file(t / "etc/hosts", boot_bytes("127.0.0.1 localhost\n"));
    fs::create_symlink("/sbin/init", t / "init");
}

// The archive the standard tool makes of a tree, as a ramdisk is made, piped
// through `compress` ("cat" for none) into `out`. Every time stamp is the
// same, so that two archives of the same tree are the same bytes.
bool boot_archive(const sandbox& box, const std::string& tree, const std::string& compress,
                  const std::string& out, std::string& why)
{
    return boot_shell(box,
                      "find " + tree + " -exec touch -h -d @1600000000 {} + && (cd " + tree +
                          " && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --reproducible --quiet) | " +
                          compress + " >" + out,
                      why);
}

// What `cpio -tvn` says of the archive that `decompress` writes, a line an
// entry.
std::vector<std::string> boot_cpio_listing(const sandbox& box, const std::string& decompress,
                                           std::string& why)
{
    if (!boot_shell(box, decompress + " | cpio -tvn --quiet >'" + (box.logs / "cpio.txt").string() + "'",
                    why))
        return {};
    return lines_of(text(box.logs / "cpio.txt"));
}

// An entry as cpio -tvn lists it (mode, links, owner, group, size, date in
// three words, name, and " -> TARGET" for a link): the row and the JSON the
// listing gives of it.
std::pair<std::string, nlohmann::json> boot_cpio_entry(const std::string& line)
{
    std::istringstream in(line);
    std::string mode;
    std::string links;
    std::string uid;
    std::string gid;
    std::string size;
    std::string date[3];
    std::string name;
    in >> mode >> links >> uid >> gid >> size >> date[0] >> date[1] >> date[2] >> name;
    return {mode + " " + uid + "/" + gid + " " + size + " " + name,
            {{"mode", mode},
             {"uid", std::stoul(uid)},
             {"gid", std::stoul(gid)},
             {"size", std::stoul(size)},
             {"name", name}}};
}

// The words of a line with one space between each.
std::string boot_words(const std::string& line)
{
    std::istringstream in(line);
    std::string all;
    for (std::string w; in >> w;)
        all += (all.empty() ? "" : " ") + w;
    return all;
}

// A command line of n characters: options parted by single spaces, other
// ones for each seed.
std::string boot_cmdline(std::size_t n, unsigned seed)
{
    std::string s;
    for (unsigned k = 0; s.size() < n; k++)
        s += "opt" + std::to_string(seed) + "_" + std::to_string(k) + "=on ";
    s.resize(n);
    if (s.back() == ' ')
        s.back() = 'x';
    return s;
}

// What mkbootimg is given: the header version and page size, the parts by
// their files in the work folder (empty: none), the command line. The other
// arguments are the same for every image here: a board name, OS version and
// patch level, and a base and offsets that are not mkbootimg's defaults.
struct boot_given {
    unsigned version = 0;
    unsigned page = 2048;
    std::string kernel = "kernel";
    std::string ramdisk = "ramdisk";
    std::string second;
    std::string dtb;
    std::string cmdline;
};

// mkbootimg's image of the parts given; empty, with why, where it failed.
bytes mkbootimg_image(const sandbox& box, const boot_given& g, std::string& why)
{
    const fs::path out = box.logs / "mkbootimg.img";
    std::vector<std::string> args = {find_system_tool("mkbootimg"),
                                     "--header_version",
                                     std::to_string(g.version),
                                     "--pagesize",
                                     std::to_string(g.page),
                                     "--kernel",
                                     (box.dir / g.kernel).string(),
                                     "--ramdisk",
                                     (box.dir / g.ramdisk).string(),
                                     "--cmdline",
                                     g.cmdline,
                                     "--board",
                                     "tablet7",
                                     "--os_version",
                                     "11.0.0",
                                     "--os_patch_level",
                                     "2021-03",
                                     "--base",
                                     "0x80000000",
                                     "--ramdisk_offset",
                                     "0x02000000",
                                     "--second_offset",
                                     "0x00f00000",
                                     "--tags_offset",
                                     "0x00000100",
                                     "--dtb_offset",
                                     "0x01f00000",
                                     "-o",
                                     out.string()};
    if (!g.second.empty())
        args.insert(args.end(), {"--second", (box.dir / g.second).string()});
    if (!g.dtb.empty())
        args.insert(args.end(), {"--dtb", (box.dir / g.dtb).string()});
    fs::remove(out);
    const auto [ok, said] = run_tool(args, box.logs / "mkbootimg.log");
    if (!ok || !fs::exists(out)) {
        why = "mkbootimg: " + said;
        return {};
    }
    bytes b = slurp(out);
    fs::remove(out);
    return b;
}

// SHA-1 of b as sha1sum computes it: the oracle of an id mkbootimg can't
// make (its recovery DTBO is broken).
std::array<unsigned char, 20> boot_sha1(const sandbox& box, const bytes& b)
{
    const fs::path in = box.logs / "sha1.in";
    write_file(in, b);
    const std::string said =
        run_tool({find_system_tool("sha1sum"), in.string()}, box.logs / "sha1.log").second;
    std::array<unsigned char, 20> id{};
    for (std::size_t k = 0; k < id.size() && 2 * k + 1 < said.size(); k++)
        id[k] = static_cast<unsigned char>(std::stoul(said.substr(2 * k, 2), nullptr, 16));
    return id;
}

void boot_append(bytes& to, const bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// The original the tests start from: its parts' files in the work folder,
// mkbootimg's image of them as fw.bin's boot.img.
struct boot_original {
    boot_given given;
    bytes boot;
    image_builder image = image_builder::standard();
};

// A kernel of 5000 bytes, a gzip'd ramdisk of the standard tree, a second
// stage of 1000 bytes (versions 0 to 2) and a DTB of 700 (version 2), and a
// command line of 600 characters, which versions 0 to 2 split over their two
// fields.
bool boot_original_made(const sandbox& box, unsigned version, unsigned page, boot_original& o,
                        std::string& why)
{
    write_file(box.dir / "kernel", pattern(5000, 1));
    boot_tree(box, "tree", "ro.secure=1\n");
    if (!boot_archive(box, "tree", "gzip -9n", "ramdisk", why))
        return false;
    o.given.version = version;
    o.given.page = page;
    o.given.cmdline = boot_cmdline(600, 1);
    if (version < 3) {
        write_file(box.dir / "second", pattern(1000, 2));
        o.given.second = "second";
    }
    if (version == 2) {
        write_file(box.dir / "dtb", pattern(700, 3));
        o.given.dtb = "dtb";
    }
    o.boot = mkbootimg_image(box, o.given, why);
    if (o.boot.empty())
        return false;
    o.image.parts[boot_slot] = o.boot;
    o.image.write((box.dir / "fw.bin").string());
    return true;
}

// The parts a header version has, by the names after "boot.img.", and how
// a message names each.
std::vector<std::pair<std::string, std::string>> boot_parts_of(unsigned version)
{
    std::vector<std::pair<std::string, std::string>> all = {{"kernel", "kernel"}, {"ramdisk", "ramdisk"}};
    if (version < 3)
        all.emplace_back("second", "second stage");
    if (version == 1 || version == 2)
        all.emplace_back("recovery_dtbo", "recovery DTBO");
    if (version == 2)
        all.emplace_back("dtb", "DTB");
    return all;
}

struct boot_config {
    const char* name;
    unsigned version;
    unsigned page;
};

void PrintTo(const boot_config& c, std::ostream* os)
{
    *os << c.name << " (header version " << c.version << ", page size " << c.page << ")";
}

// Versions 3 and 4 have a fixed page of 4096 bytes; this mkbootimg refuses
// version 4.
const std::vector<boot_config> boot_configs = {
    {"v0_page2048", 0, 2048}, {"v0_page4096", 0, 4096}, {"v1_page2048", 1, 2048}, {"v1_page4096", 1, 4096},
    {"v2_page2048", 2, 2048}, {"v2_page4096", 2, 4096}, {"v3", 3, 4096},
};

class boot_oracle : public testing::TestWithParam<boot_config> {
  protected:
    void SetUp() override
    {
        const std::string missing = boot_no_oracle();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string why;
        ASSERT_TRUE(boot_original_made(box, GetParam().version, GetParam().page, o, why)) << why;
    }

    sandbox box;
    boot_original o;
};

// Each part comes out as the file mkbootimg was given, the command line as
// its text and a newline, joined from both fields; a part the version lacks
// is named as such, with status 2.
TEST_P(boot_oracle, parts_come_out_as_mkbootimg_was_given_them)
{
    const unsigned version = GetParam().version;
    std::vector<std::pair<std::string, bytes>> want = {{"kernel", slurp(box.dir / "kernel")},
                                                       {"ramdisk", slurp(box.dir / "ramdisk")},
                                                       {"cmdline", boot_bytes(o.given.cmdline + "\n")}};
    if (version < 3)
        want.emplace_back("second", slurp(box.dir / "second"));
    if (version == 1 || version == 2)
        want.emplace_back("recovery_dtbo", bytes{});
    if (version == 2)
        want.emplace_back("dtb", slurp(box.dir / "dtb"));
    for (const auto& [key, b] : want) {
        const run_result r = boot_cat(box, "fw.bin", "boot.img." + key);
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_EQ(r.err, "") << key;
        EXPECT_TRUE(boot_out(r) == b) << key << ": " << r.out.size() << " bytes, want " << b.size();
    }
    const std::vector<std::pair<std::string, std::string>> every = boot_parts_of(2);
    const std::vector<std::pair<std::string, std::string>> has = boot_parts_of(version);
    const auto lacks = [&](const std::string& key, const std::string& what) {
        return "tarnifex-cat: no partition boot.img." + key +
               " in fw.bin: boot.img holds an Android boot image of header version " +
               std::to_string(version) + ", which has no " + what + "\n";
    };
    for (const auto& [key, what] : every) {
        if (std::find(has.begin(), has.end(), std::make_pair(key, what)) != has.end())
            continue;
        const run_result r = boot_cat(box, "fw.bin", "boot.img." + key);
        EXPECT_EQ(r.status, 2) << key;
        EXPECT_EQ(r.out, "") << key;
        EXPECT_EQ(r.err, lacks(key, what)) << key;
    }
}

// Each part replaced through the toolkit, alone or several at once, gives
// the image mkbootimg makes of the new parts with the same arguments, byte
// for byte, in the place of the old one; the other partitions stay.
TEST_P(boot_oracle, a_part_replaced_gives_mkbootimgs_image_of_the_new_parts)
{
    const unsigned version = GetParam().version;
    std::string why;
    write_file(box.dir / "kernel2", pattern(9000, 11));
    boot_tree(box, "tree2", "ro.secure=0\nro.debuggable=1\n");
    ASSERT_TRUE(boot_archive(box, "tree2", "gzip -9n", "ramdisk2", why)) << why;
    write_file(box.dir / "second2", pattern(3000, 12));
    write_file(box.dir / "dtb2", pattern(1500, 13));
    write_file(box.dir / "none", {});

    struct change {
        std::string what;
        std::vector<std::pair<std::string, std::string>> parts;
    };
    std::vector<change> changes = {{"kernel", {{"kernel", "kernel2"}}},
                                   {"ramdisk", {{"ramdisk", "ramdisk2"}}},
                                   {"ramdisk taken out", {{"ramdisk", "none"}}}};
    for (const std::size_t n : {20, 512, 600, 1536}) {
        const std::string file = "cmdline" + std::to_string(n);
        write_file(box.dir / file, boot_bytes(boot_cmdline(n, 7) + "\n"));
        changes.push_back({"a command line of " + std::to_string(n), {{"cmdline", file}}});
    }
    change several = {"several at once",
                      {{"kernel", "kernel2"}, {"ramdisk", "ramdisk2"}, {"cmdline", "cmdline600"}}};
    if (version < 3) {
        changes.push_back({"second stage", {{"second", "second2"}}});
        changes.push_back({"second stage taken out", {{"second", "none"}}});
        several.parts.emplace_back("second", "second2");
    }
    if (version == 2) {
        changes.push_back({"DTB", {{"dtb", "dtb2"}}});
        several.parts.emplace_back("dtb", "dtb2");
    }
    changes.push_back(several);

    for (const change& c : changes) {
        std::vector<std::string> args = {"--like", "fw.bin", "new.bin"};
        boot_given g = o.given;
        for (const auto& [key, file] : c.parts) {
            args.push_back(boot_replacement(key, file));
            std::string& given = key == "kernel"    ? g.kernel
                                 : key == "ramdisk" ? g.ramdisk
                                 : key == "second"  ? g.second
                                 : key == "dtb"     ? g.dtb
                                                    : g.cmdline;
            given =
                key == "cmdline" ? text(box.dir / file).substr(0, fs::file_size(box.dir / file) - 1) : file;
        }
        const run_result r = boot_pack(box, args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        const bytes want = mkbootimg_image(box, g, why);
        ASSERT_FALSE(want.empty()) << why;
        const bytes got = boot_out(boot_cat(box, "new.bin", "boot.img"));
        EXPECT_TRUE(got == want) << c.what << ": " << got.size() << " bytes, mkbootimg's " << want.size();
        image_builder whole = o.image;
        whole.parts[boot_slot] = want;
        EXPECT_TRUE(slurp(box.dir / "new.bin") == whole.build()) << c.what << ": the image around it differs";
        fs::remove(box.dir / "new.bin");
    }
}

// Each part, and a file of the ramdisk, packed back as tarnifex-cat wrote
// it gives the whole image back, byte for byte.
TEST_P(boot_oracle, a_part_put_back_as_catted_gives_the_image_back)
{
    std::vector<std::string> names = {"cmdline", "ramdisk/default.prop", "ramdisk/./etc/hosts"};
    for (const auto& [key, what] : boot_parts_of(GetParam().version))
        names.push_back(key);
    const bytes original = slurp(box.dir / "fw.bin");
    for (const std::string& name : names) {
        const run_result out = boot_cat(box, "fw.bin", "boot.img." + name);
        ASSERT_EQ(out.status, 0) << name << ": " << out.err;
        write_file(box.dir / "part", boot_out(out));
        const run_result r = boot_pack(box, {"--like", "fw.bin", "back.bin", boot_replacement(name, "part")});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "tarnifex-pack: back.bin is fw.bin unchanged, byte for byte: nothing was replaced\n")
            << name;
        EXPECT_TRUE(slurp(box.dir / "back.bin") == original) << name;
        fs::remove(box.dir / "back.bin");
    }
}

INSTANTIATE_TEST_SUITE_P(versions, boot_oracle, testing::ValuesIn(boot_configs),
                         [](const testing::TestParamInfo<boot_config>& i) {
                             return std::string(i.param.name);
                         });

// An id that does not match its parts (a vendor's tool left it so) stays as
// it is while nothing changes; as soon as a part does, it is mkbootimg's.
TEST(boot, a_stale_id_stays_stale_until_a_part_changes)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    for (const unsigned version : {0U, 1U, 2U}) {
        sandbox box;
        boot_original o;
        std::string why;
        ASSERT_TRUE(boot_original_made(box, version, 2048, o, why)) << why;
        const bytes stale_id = pattern(20, 40);
        std::copy(stale_id.begin(), stale_id.end(), o.image.parts[boot_slot].begin() + 576);
        o.image.write((box.dir / "fw.bin").string());
        const bytes stale = slurp(box.dir / "fw.bin");
        for (const std::string name : {"kernel", "cmdline", "ramdisk/init.rc"}) {
            write_file(box.dir / "part", boot_out(boot_cat(box, "fw.bin", "boot.img." + name)));
            ASSERT_EQ(boot_pack(box, {"--like", "fw.bin", "back.bin", boot_replacement(name, "part")}).status,
                      0);
            EXPECT_TRUE(slurp(box.dir / "back.bin") == stale) << "version " << version << ", " << name;
            fs::remove(box.dir / "back.bin");
        }
        write_file(box.dir / "kernel2", pattern(9000, 11));
        ASSERT_EQ(boot_pack(box, {"--like", "fw.bin", "new.bin", "boot.img.kernel=kernel2"}).status, 0);
        boot_given g = o.given;
        g.kernel = "kernel2";
        const bytes want = mkbootimg_image(box, g, why);
        ASSERT_FALSE(want.empty()) << why;
        EXPECT_TRUE(boot_out(boot_cat(box, "new.bin", "boot.img")) == want) << "version " << version;
    }
}

// mkbootimg's --recovery_dtbo is broken, so its layout is checked against
// the rules: on pages of its own after the header, kernel, ramdisk and
// second stage, before the DTB; its size at 1632, its offset at 1636, and
// the id over every part with it, as sha1sum computes it. A kernel replaced
// in the same run moves it.
TEST(boot, a_recovery_dtbo_goes_where_the_layout_puts_it)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    for (const auto& [version, page] : {std::pair{1U, 2048U}, {1U, 4096U}, {2U, 2048U}, {2U, 4096U}}) {
        sandbox box;
        boot_original o;
        std::string why;
        ASSERT_TRUE(boot_original_made(box, version, page, o, why)) << why;
        const bytes dtbo = pattern(3333, 20);
        write_file(box.dir / "dtbo", dtbo);
        write_file(box.dir / "kernel2", pattern(9000, 11));
        for (const bool with_kernel : {false, true}) {
            const std::string what = "version " + std::to_string(version) + ", page " + std::to_string(page) +
                                     (with_kernel ? ", kernel" : "");
            std::vector<std::string> args = {"--like", "fw.bin", "new.bin", "boot.img.recovery_dtbo=dtbo"};
            boot_given g = o.given;
            if (with_kernel) {
                args.push_back("boot.img.kernel=kernel2");
                g.kernel = "kernel2";
            }
            const run_result r = boot_pack(box, args);
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            const bytes base = mkbootimg_image(box, g, why);
            ASSERT_FALSE(base.empty()) << why;

            const bytes kernel = slurp(box.dir / g.kernel);
            const bytes ramdisk = slurp(box.dir / g.ramdisk);
            const bytes second = slurp(box.dir / g.second);
            const std::size_t at =
                page * (1 + boot_pages(kernel.size(), page) + boot_pages(ramdisk.size(), page) +
                        boot_pages(second.size(), page));
            bytes want(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at));
            boot_append(want, dtbo);
            want.resize(at + boot_pages(dtbo.size(), page) * page, 0);
            want.insert(want.end(), base.begin() + static_cast<std::ptrdiff_t>(at), base.end());
            put32_at(want, 1632, static_cast<std::uint32_t>(dtbo.size()));
            put32_at(want, 1636, static_cast<std::uint32_t>(at));
            put32_at(want, 1640, 0);
            bytes hashed;
            std::vector<bytes> parts = {kernel, ramdisk, second, dtbo};
            if (version == 2)
                parts.push_back(slurp(box.dir / g.dtb));
            for (const bytes& p : parts) {
                boot_append(hashed, p);
                bytes size(4);
                put32_at(size, 0, static_cast<std::uint32_t>(p.size()));
                boot_append(hashed, size);
            }
            const std::array<unsigned char, 20> id = boot_sha1(box, hashed);
            std::copy(id.begin(), id.end(), want.begin() + 576);

            const bytes got = boot_out(boot_cat(box, "new.bin", "boot.img"));
            EXPECT_TRUE(got == want) << what << ": " << got.size() << " bytes, want " << want.size();
            EXPECT_TRUE(boot_out(boot_cat(box, "new.bin", "boot.img.recovery_dtbo")) == dtbo) << what;
            fs::remove(box.dir / "new.bin");
        }
    }
}

// An archive whose names begin with "./", as some build systems write them,
// with a character device, which the standard tool can't store without root.
bytes boot_dotted_archive()
{
    struct item {
        const char* name;
        std::uint32_t mode;
        std::string data;
        std::uint32_t rdev_major = 0, rdev_minor = 0;
    };
    const std::vector<item> items = {
        {".", S_IFDIR | 0755, ""},
        {"./dev", S_IFDIR | 0755, ""},
        {"./dev/console", S_IFCHR | 0600, "", 5, 1},
        {"./etc", S_IFDIR | 0755, ""},
        {"./etc/hosts", S_IFREG | 0644, "127.0.0.1 localhost\n"},
        {"TRAILER!!!", 0, ""},
    };
    std::string all;
    std::uint32_t ino = 300;
    for (const item& it : items) {
        cpio_entry e{};
        e.ino = it.mode ? ino++ : 0;
        e.mode = it.mode;
        e.nlink = S_ISDIR(it.mode) ? 2 : 1;
        e.mtime = 1600000000;
        e.filesize = static_cast<std::uint32_t>(it.data.size());
        e.rdevmajor = it.rdev_major;
        e.rdevminor = it.rdev_minor;
        e.name = it.name;
        all += cpio_header(e) + it.data + cpio_padding(it.data.size());
    }
    return boot_bytes(all);
}

// A file of the ramdisk by its path, with or without "./" whichever way the
// archive names it; anything else named gives status 2 and one line saying
// what it is, or what the partition holds.
TEST(boot, cat_gives_a_ramdisk_file_or_one_line_saying_what_the_name_is)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    sandbox box;
    boot_original o;
    std::string why;
    ASSERT_TRUE(boot_original_made(box, 0, 2048, o, why)) << why;
    write_file(box.dir / "dotted", boot_dotted_archive());
    boot_given g = o.given;
    g.ramdisk = "dotted";
    o.image.parts[recovery_slot] = mkbootimg_image(box, g, why);
    ASSERT_FALSE(o.image.parts[recovery_slot].empty()) << why;
    o.image.write((box.dir / "fw.bin").string());

    struct row {
        const char* name;
        int status;
        std::string out;
        std::string err;
    };
    const std::string hosts = "127.0.0.1 localhost\n";
    const std::vector<row> rows = {
        {"boot.img.ramdisk/default.prop", 0, "ro.secure=1\n", ""},
        {"boot.img.ramdisk/./default.prop", 0, "ro.secure=1\n", ""},
        {"recovery.img.ramdisk/etc/hosts", 0, hosts, ""},
        {"recovery.img.ramdisk/./etc/hosts", 0, hosts, ""},
        {"boot.img.ramdisk/etc", 2, "", "partition 2 (boot.img): etc in its ramdisk is a folder, not a file"},
        {"boot.img.ramdisk/init", 2, "",
         "partition 2 (boot.img): init in its ramdisk is a symbolic link, not a file"},
        {"recovery.img.ramdisk/dev/console", 2, "",
         "partition 3 (recovery.img): dev/console in its ramdisk is a character device, not a file"},
        {"boot.img.ramdisk/etc/fstab", 2, "", "partition 2 (boot.img): its ramdisk holds no etc/fstab"},
        {"system.img.kernel", 2, "",
         "no partition system.img.kernel in fw.bin: system.img holds no Android boot image, so it has no "
         "kernel"},
        {"system.img.ramdisk/init.rc", 2, "",
         "no partition system.img.ramdisk/init.rc in fw.bin: system.img holds no Android boot image, so it "
         "has no ramdisk"},
        {"boot.img.dtb", 2, "",
         "no partition boot.img.dtb in fw.bin: boot.img holds an Android boot image of header version 0, "
         "which has no DTB"},
    };
    for (const row& w : rows) {
        const run_result r = boot_cat(box, "fw.bin", w.name);
        EXPECT_EQ(r.status, w.status) << w.name;
        EXPECT_EQ(r.out, w.out) << w.name;
        EXPECT_EQ(r.err, w.err.empty() ? "" : "tarnifex-cat: " + w.err + "\n") << w.name;
    }
}

// A ramdisk of two archives back to back, as the kernel takes them in turn:
// a file both hold comes from the last, a file one holds from that one,
// whichever of them is compressed.
TEST(boot, cat_of_archives_back_to_back_gives_the_file_the_kernel_ends_with)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    struct row {
        const char* what;
        const char* first;
        const char* last;
    };
    const std::vector<row> rows = {
        {"plain, then plain", "cat", "cat"},
        {"gzip, then plain", "gzip -9n", "cat"},
        {"plain, then gzip", "cat", "gzip -9n"},
        {"gzip, then gzip", "gzip -9n", "gzip -9n"},
        // A legacy lz4 stream has no end of its own: the kernel reads one up
        // to zeros or another; what follows it, another lz4 stream.
        {"xz, then lz4", "xz --check=crc32 -c", "lz4 -l -9 -c"},
        {"lz4, then lz4", "lz4 -l -9 -c", "lz4 -l -9 -c"},
    };
    for (const row& w : rows) {
        sandbox box;
        fs::create_directories(box.dir / "a");
        fs::create_directories(box.dir / "b");
        write_file(box.dir / "a/default.prop", boot_bytes("ro.secure=1\n"));
        write_file(box.dir / "a/first", boot_bytes("first\n"));
        write_file(box.dir / "b/default.prop", boot_bytes("ro.secure=0\n"));
        write_file(box.dir / "b/last", boot_bytes("last\n"));
        write_file(box.dir / "kernel", pattern(5000, 1));
        std::string why;
        ASSERT_TRUE(boot_archive(box, "a", w.first, "a.cpio", why)) << why;
        ASSERT_TRUE(boot_archive(box, "b", w.last, "b.cpio", why)) << why;
        ASSERT_TRUE(boot_shell(box, "cat a.cpio b.cpio >ramdisk", why)) << why;
        boot_given g;
        g.cmdline = "console=ttyS0";
        const bytes boot = mkbootimg_image(box, g, why);
        ASSERT_FALSE(boot.empty()) << why;
        image_builder img = image_builder::standard();
        img.parts[boot_slot] = boot;
        img.write((box.dir / "fw.bin").string());
        for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
                 {"default.prop", "ro.secure=0\n"}, {"first", "first\n"}, {"last", "last\n"}}) {
            const run_result r = boot_cat(box, "fw.bin", "boot.img.ramdisk/" + file);
            EXPECT_EQ(r.status, 0) << w.what << ", " << file << ": " << r.err;
            EXPECT_EQ(r.out, want) << w.what << ", " << file;
        }
    }
}

const std::string boot_pack_usage = "usage: tarnifex-pack [-f] [--like ORIGINAL] OUTPUT [PART...]\n"
                                    "       tarnifex-pack [-f] [--like ORIGINAL] OUTPUT NAME=FILE...\n";

// What would make a broken image is refused with status 64 and one message,
// before anything is written: no OUTPUT, no stray file. Where the refusal
// guards against a likely mistake, -f packs it all the same.
TEST(boot, pack_refuses_what_would_break_the_image_in_one_message)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    sandbox box;
    boot_original o;
    std::string why;
    ASSERT_TRUE(boot_original_made(box, 2, 2048, o, why)) << why;
    boot_given v3 = o.given;
    v3.version = 3;
    v3.page = 4096;
    v3.second.clear();
    v3.dtb.clear();
    o.image.parts[recovery_slot] = mkbootimg_image(box, v3, why);
    ASSERT_FALSE(o.image.parts[recovery_slot].empty()) << why;
    o.image.write((box.dir / "fw.bin").string());

    // The boot partition padded to 32 KiB, with a signature in its last 512
    // bytes; and padded to 16 KiB with zeros alone.
    bytes signature = boot_bytes("SIG1");
    boot_append(signature, pattern(508, 30));
    image_builder signed_image = o.image;
    bytes& signed_boot = signed_image.parts[boot_slot];
    signed_boot.resize(32768 - signature.size(), 0);
    boot_append(signed_boot, signature);
    signed_image.write((box.dir / "signed.bin").string());
    image_builder padded_image = o.image;
    padded_image.parts[boot_slot].resize(16384, 0);
    padded_image.write((box.dir / "padded.bin").string());

    write_file(box.dir / "long", boot_bytes(std::string(1537, 'a')));
    write_file(box.dir / "nul", boot_bytes(std::string("console=ttyS0\0quiet", 19)));
    write_file(box.dir / "two_lines", boot_bytes("console=ttyS0\nquiet\n"));
    write_file(box.dir / "hosts", boot_bytes("10.0.0.1 gateway\n"));
    write_file(box.dir / "big", pattern(30000, 31));
    write_file(box.dir / "half",
               bytes(o.boot.begin(), o.boot.begin() + static_cast<std::ptrdiff_t>(o.boot.size() / 2)));
    boot_given with_big = o.given;
    with_big.kernel = "big";
    const bytes big_image = mkbootimg_image(box, with_big, why);
    ASSERT_FALSE(big_image.empty()) << why;
    bytes big_signed = big_image;
    boot_append(big_signed, signature);
    const std::string big_size = std::to_string(big_image.size());
    const std::string room = std::to_string(32768 - signature.size());

    struct row {
        std::string what;
        std::string original;
        std::vector<std::string> args;
        std::string err;
        // What -f packs as boot.img, and says; nothing where -f changes nothing.
        bytes forced = {};
        std::string forced_err = {};
    };
    const std::string version_lacks =
        "tarnifex-pack: no partition recovery.img.second in fw.bin: recovery.img "
        "holds an Android boot image of header version 3, which has no second stage\n";
    const std::vector<row> rows = {
        {"a command line too long",
         "fw.bin",
         {"boot.img.cmdline=long"},
         "tarnifex-pack: boot.img: long holds a command line of 1537 bytes, more than the 1536 a version 2 "
         "header "
         "has room for\n"},
        {"a command line too long for version 3",
         "fw.bin",
         {"recovery.img.cmdline=long"},
         "tarnifex-pack: recovery.img: long holds a command line of 1537 bytes, more than the 1536 a version "
         "3 "
         "header has room for\n"},
        {"a command line holding a NUL",
         "fw.bin",
         {"boot.img.cmdline=nul"},
         "tarnifex-pack: boot.img: nul holds a NUL byte, which no command line may\n"},
        {"a command line with a newline in its middle",
         "fw.bin",
         {"boot.img.cmdline=two_lines"},
         "tarnifex-pack: boot.img: two_lines holds more than one line: a command line is one\n"},
        {"a part the version lacks", "fw.bin", {"recovery.img.second=big"}, version_lacks + boot_pack_usage},
        {"a layer of a partition that holds no boot image",
         "fw.bin",
         {"system.img.kernel=big"},
         "tarnifex-pack: no partition system.img.kernel in fw.bin: system.img holds no Android boot image, "
         "so it "
         "has no kernel\n" +
             boot_pack_usage},
        {"a path with ..",
         "fw.bin",
         {"boot.img.ramdisk/etc/../default.prop=hosts"},
         "tarnifex-pack: boot.img: etc/../default.prop: a path inside the ramdisk has no \"..\"\n"},
        {"a path with an empty component",
         "fw.bin",
         {"boot.img.ramdisk/etc//hosts=hosts"},
         "tarnifex-pack: boot.img: etc//hosts: a path inside the ramdisk has no empty component\n"},
        {"a path with a leading /",
         "fw.bin",
         {"boot.img.ramdisk//etc/hosts=hosts"},
         "tarnifex-pack: boot.img: /etc/hosts: a path inside the ramdisk is relative to its top, without a "
         "leading /\n"},
        {"a new file in a folder the archive lacks",
         "fw.bin",
         {"boot.img.ramdisk/vendor/etc/hosts=hosts"},
         "tarnifex-pack: boot.img: the ramdisk holds no folder vendor/etc to add vendor/etc/hosts to\n"},
        {"a bare kernel as the boot image",
         "fw.bin",
         {"boot.img=kernel"},
         "tarnifex-pack: boot.img=kernel: kernel holds no Android boot image, but boot.img of fw.bin holds "
         "one; -f "
         "(--force) packs it anyway\n",
         slurp(box.dir / "kernel"),
         ""},
        {"a boot image cut in half",
         "fw.bin",
         {"boot.img=half"},
         "tarnifex-pack: boot.img=half: half holds an Android boot image that can't be whole: its parts "
         "need " +
             std::to_string(o.boot.size()) + " bytes (the header, kernel 5000, ramdisk " +
             std::to_string(fs::file_size(box.dir / "ramdisk")) +
             ", second stage 1000, DTB 700, in 2048-byte pages), more than the partition's " +
             std::to_string(o.boot.size() / 2) + "; -f (--force) packs it anyway\n",
         slurp(box.dir / "half"),
         ""},
        {"a new image over the signature after the parts",
         "signed.bin",
         {"boot.img.kernel=big"},
         "tarnifex-pack: boot.img: the new boot image takes " + big_size + " bytes, more than the " + room +
             " bytes before the bytes after the old one's parts (a signature, a footer) at byte " + room +
             "; -f (--force) packs it anyway\n",
         big_signed,
         "tarnifex-pack: boot.img: warning: the 512 bytes after its parts stay where they were: a signature "
         "among them over the old contents won't match the new ones\n"},
        {"a new image longer than its padded partition",
         "padded.bin",
         {"boot.img.kernel=big"},
         "tarnifex-pack: boot.img: the new boot image takes " + big_size +
             " bytes, more than the partition's 16384 bytes; -f (--force) packs it anyway\n",
         big_image,
         ""},
        {"a part named twice",
         "fw.bin",
         {"boot.img.kernel=kernel", "boot.img.kernel=big"},
         "tarnifex-pack: partition 2 (boot.img) is named twice\n" + boot_pack_usage},
        {"the ramdisk named whole and by a file",
         "fw.bin",
         {"boot.img.ramdisk=ramdisk", "boot.img.ramdisk/default.prop=hosts"},
         "tarnifex-pack: partition 2 (boot.img) is named twice\n" + boot_pack_usage},
    };
    for (const row& w : rows) {
        std::vector<std::string> args = {"--like", w.original, "new.bin"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const std::vector<std::string> before = box.names();
        const run_result r = boot_pack(box, args);
        EXPECT_EQ(r.status, 64) << w.what;
        EXPECT_EQ(r.err, w.err) << w.what;
        EXPECT_EQ(r.out, "") << w.what;
        // cppcheck-suppress knownConditionTrueFalse ; the run in between may have left files
        EXPECT_EQ(box.names(), before) << w.what << ": a file left behind";
        if (w.forced.empty())
            continue;
        args.insert(args.begin(), "-f");
        const run_result f = boot_pack(box, args);
        EXPECT_EQ(f.status, 0) << w.what << " with -f: " << f.err;
        EXPECT_EQ(f.err, w.forced_err) << w.what << " with -f";
        const bytes got = boot_out(boot_cat(box, "new.bin", "boot.img"));
        EXPECT_TRUE(got == w.forced) << w.what << " with -f: " << got.size() << " bytes, want "
                                     << w.forced.size();
        fs::remove(box.dir / "new.bin");
    }
}

// A partition longer than its boot image's parts keeps its length, and the
// bytes after the parts that are not zeros (a signature) stay where they
// are, whether the new image is shorter or longer; one that ends with its
// last part follows the new image's length.
TEST(boot, a_partition_keeps_its_own_length_and_what_follows_the_parts)
{
    const std::string missing = boot_no_oracle();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    sandbox box;
    boot_original o;
    std::string why;
    ASSERT_TRUE(boot_original_made(box, 2, 2048, o, why)) << why;
    write_file(box.dir / "small", pattern(2000, 50));
    write_file(box.dir / "big", pattern(300000, 51));
    std::vector<std::pair<std::string, bytes>> news;
    for (const std::string kernel : {"small", "big"}) {
        boot_given g = o.given;
        g.kernel = kernel;
        news.emplace_back(kernel, mkbootimg_image(box, g, why));
        ASSERT_FALSE(news.back().second.empty()) << why;
    }

    struct row {
        const char* what;
        std::size_t length;
        bytes tail;
    };
    bytes signature = boot_bytes("SIG1");
    boot_append(signature, pattern(4092, 52));
    const std::vector<row> rows = {
        {"padded with zeros to 8 MiB", 8 * mib, {}},
        {"padded to 8 MiB, a signature block at its end", 8 * mib, signature},
        {"ending with its last part", o.boot.size(), {}},
    };
    for (const row& w : rows) {
        image_builder original = o.image;
        bytes& boot = original.parts[boot_slot];
        boot.resize(w.length - w.tail.size(), 0);
        boot_append(boot, w.tail);
        original.write((box.dir / "fw.bin").string());
        for (const auto& [kernel, image] : news) {
            const run_result r = boot_pack(box, {"--like", "fw.bin", "new.bin", "boot.img.kernel=" + kernel});
            ASSERT_EQ(r.status, 0) << w.what << ", " << kernel << ": " << r.err;
            EXPECT_EQ(r.err, w.tail.empty()
                                 ? ""
                                 : "tarnifex-pack: boot.img: warning: the 4096 bytes after its parts stay "
                                   "where they were: a signature among them over the old contents won't "
                                   "match the new ones\n")
                << w.what << ", " << kernel;
            image_builder want = original;
            bytes& now = want.parts[boot_slot];
            now = image;
            if (w.length > o.boot.size()) {
                now.resize(w.length - w.tail.size(), 0);
                boot_append(now, w.tail);
            }
            const bytes got = slurp(box.dir / "new.bin");
            EXPECT_TRUE(got == want.build())
                << w.what << ", " << kernel << ": " << got.size() << " bytes, want " << want.build().size();
            fs::remove(box.dir / "new.bin");
        }
    }
}

// The image the listing tests read: boot.img of version 0 (a gzip'd kernel,
// a gzip'd ramdisk, a second stage, a command line of 300 characters),
// recovery.img of version 2 (an lz4 ramdisk of the same tree, a DTB), and a
// sparse system.img.
struct boot_listed {
    image_builder image = image_builder::standard();
    std::string cmdline = boot_cmdline(300, 3);
    std::size_t kernel = 0, ramdisk = 0, lz4_ramdisk = 0;
    std::vector<std::string> entries;
};

bool boot_listed_made(const sandbox& box, boot_listed& l, std::string& why)
{
    write_file(box.dir / "plain_kernel", pattern(20000, 60));
    boot_tree(box, "tree", "ro.secure=1\n");
    write_file(box.dir / "second", pattern(1000, 2));
    write_file(box.dir / "dtb", pattern(700, 3));
    if (!boot_shell(box, "gzip -9n -c plain_kernel >kernel", why) ||
        !boot_archive(box, "tree", "gzip -9n", "ramdisk", why) ||
        !boot_archive(box, "tree", "lz4 -l -9 -c", "ramdisk.lz4", why))
        return false;
    l.entries = boot_cpio_listing(box, "gzip -dc ramdisk", why);
    boot_given v0;
    v0.second = "second";
    v0.cmdline = l.cmdline;
    boot_given v2 = v0;
    v2.version = 2;
    v2.page = 4096;
    v2.kernel = "plain_kernel";
    v2.ramdisk = "ramdisk.lz4";
    v2.dtb = "dtb";
    v2.cmdline = "console=ttyS0";
    l.image.parts[boot_slot] = mkbootimg_image(box, v0, why);
    l.image.parts[recovery_slot] = mkbootimg_image(box, v2, why);
    sparse_builder s;
    s.block = 4096;
    s.raw(2, 5).fill(3, 0xdeadbeef).hole(5);
    l.image.parts[3] = s.build();
    l.kernel = fs::file_size(box.dir / "kernel");
    l.ramdisk = fs::file_size(box.dir / "ramdisk");
    l.lz4_ramdisk = fs::file_size(box.dir / "ramdisk.lz4");
    l.image.write((box.dir / "fw.bin").string());
    return !l.entries.empty() && !l.image.parts[boot_slot].empty() && !l.image.parts[recovery_slot].empty();
}

// The lines below the row of partition `name` in a listing, each without its
// indent, joined by a space: the texts as they were before they were
// wrapped.
std::string boot_below(const std::vector<std::string>& lines, const std::string& name)
{
    std::string joined;
    bool in = false;
    for (const std::string& line : lines) {
        const bool row =
            line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[1])) && line[2] == ' ';
        if (row) {
            in = boot_words(line).find(" " + name + " ") != std::string::npos;
            continue;
        }
        if (in)
            joined += (joined.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
    }
    return joined;
}

// The image of boot_listed_made in a box of its own, for the listing's tests.
class boot_listing : public testing::Test {
  protected:
    void SetUp() override
    {
        const std::string missing = boot_no_oracle();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string why;
        ASSERT_TRUE(boot_listed_made(box, l, why)) << why;
    }
    sandbox box;
    boot_listed l;
};

// --long reads each boot image's header itself: version, page size, board,
// OS version and patch level, base and offsets as mkbootimg takes them, each
// part's size, the kernel's and ramdisk's compression, the ramdisk's
// entries, the whole command line within 80 columns, and the id; JSON's boot
// object says the same as numbers.
TEST_F(boot_listing, listing_describes_each_boot_image_from_its_header)
{
    const std::string entries = std::to_string(l.entries.size());

    const run_result r = boot_list(box, {"--long", "--bytes", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
    const std::string head = "Android boot image, header version ";
    const std::string made =
        ", board \"tablet7\", OS version 11.0.0, patch level 2021-03 base 0x80000000, kernel "
        "offset 0x00008000, ramdisk offset 0x02000000, second offset 0x00f00000, tags offset "
        "0x00000100";
    EXPECT_EQ(boot_below(lines, "boot.img"),
              head + "0, page size 2048" + made + " kernel " + std::to_string(l.kernel) +
                  " bytes (gzip), ramdisk " + std::to_string(l.ramdisk) + " bytes (gzip, " + entries +
                  " files), second stage 1000 bytes cmdline: " + l.cmdline + " id: matches its parts");
    EXPECT_EQ(
        boot_below(lines, "recovery.img"),
        head + "2, page size 4096" + made + ", dtb offset 0x01f00000 kernel 20000 bytes (none), ramdisk " +
            std::to_string(l.lz4_ramdisk) + " bytes (lz4 (legacy), " + entries +
            " files), second stage 1000 bytes, recovery DTBO 0 bytes, DTB 700 bytes cmdline: console=ttyS0 "
            "id: matches its parts");

    const run_result j = boot_list(box, {"--json", "fw.bin"});
    EXPECT_EQ(j.status, 0) << j.err;
    nlohmann::json all = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(all.is_discarded()) << j.out;
    const nlohmann::json null;
    const auto ramdisk_files = static_cast<std::int64_t>(l.entries.size());
    const std::vector<std::pair<std::size_t, nlohmann::json>> want = {
        {boot_slot,
         {{"header_version", 0},
          {"page_size", 2048},
          {"kernel_size", l.kernel},
          {"ramdisk_size", l.ramdisk},
          {"second_size", 1000},
          {"dtb_size", null},
          {"base", 0x80000000u},
          {"kernel_offset", 0x8000},
          {"ramdisk_offset", 0x02000000},
          {"second_offset", 0xf00000},
          {"tags_offset", 0x100},
          {"dtb_offset", null},
          {"name", "tablet7"},
          {"cmdline", l.cmdline},
          {"os_version", "11.0.0"},
          {"os_patch_level", "2021-03"},
          {"kernel_compression", "gzip"},
          {"ramdisk_compression", "gzip"},
          {"ramdisk_files", ramdisk_files},
          {"id_matches", true}}},
        {recovery_slot,
         {{"header_version", 2},
          {"page_size", 4096},
          {"dtb_size", 700},
          {"recovery_dtbo_size", 0},
          {"base", 0x80000000u},
          {"dtb_offset", 0x01f00000},
          {"kernel_compression", "none"},
          {"ramdisk_compression", "lz4 (legacy)"},
          {"ramdisk_files", ramdisk_files},
          {"id_matches", true}}},
    };
    for (const auto& [slot, fields] : want) {
        nlohmann::json& boot = all["partitions"][slot]["boot"];
        for (const auto& [key, value] : fields.items())
            EXPECT_EQ(boot[key], value) << std_names[slot] << " " << key;
    }
}

// Flips the byte at `at` of a file in place, as dd conv=notrunc writes one.
bool boot_flip(const fs::path& file, off_t at)
{
    const int fd = open(file.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char c = 0;
    bool ok = pread(fd, &c, 1, at) == 1;
    c = static_cast<unsigned char>(c ^ 0xff);
    ok = ok && pwrite(fd, &c, 1, at) == 1;
    close(fd);
    return ok;
}

// A part changed by hand leaves an id that does not match: the listing says
// so in both forms, and it is no problem (vendors' tools leave ids so).
TEST_F(boot_listing, listing_says_a_stale_id_and_finds_no_problem_in_it)
{
    // The kernel's last byte.
    ASSERT_TRUE(
        boot_flip(box.dir / "fw.bin", static_cast<off_t>(l.image.start(boot_slot) + 2048 + l.kernel - 1)))
        << std::strerror(errno);

    const run_result r = boot_list(box, {"--long", "fw.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
    const std::string boot = boot_below(lines_of(r.out), "boot.img");
    EXPECT_NE(boot.find(" id: does not match its parts"), std::string::npos) << boot;
    EXPECT_NE(boot.find("(gzip)"), std::string::npos) << boot;
    EXPECT_NE(boot_below(lines_of(r.out), "recovery.img").find(" id: matches its parts"), std::string::npos);

    const run_result j = boot_list(box, {"--json", "fw.bin"});
    EXPECT_EQ(j.status, 0) << j.err;
    nlohmann::json all = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(all.is_discarded()) << j.out;
    EXPECT_EQ(all["partitions"][boot_slot]["boot"]["id_matches"], false);
    EXPECT_EQ(all["partitions"][recovery_slot]["boot"]["id_matches"], true);
    EXPECT_EQ(all["problems"], nlohmann::json::array());
}

// tarnifex-list IMAGE NAME lists one layer's inside, as cpio -tv lists an
// archive: a boot image's parts, a ramdisk's entries in archive order (the
// standard tool's own listing the oracle), a sparse image's chunks; in rows
// and in JSON. A partition with no inside to list: status 2.
TEST_F(boot_listing, listing_a_layer_shows_its_inside)
{
    const auto rows_of = [](const std::string& out) {
        std::vector<std::string> rows;
        for (const std::string& line : lines_of(out))
            rows.push_back(boot_words(line));
        return rows;
    };
    const auto json_of = [](const run_result& r) { return nlohmann::json::parse(r.out, nullptr, false); };

    const std::size_t ramdisk_at = 2048 * (1 + boot_pages(l.kernel, 2048));
    const std::size_t second_at = ramdisk_at + 2048 * boot_pages(l.ramdisk, 2048);
    const std::vector<std::string> parts = {
        "fw.bin: boot.img: Android boot image, header version 0, page size 2048",
        "NAME OFFSET SIZE FORMAT",
        "boot.img.kernel 2048 " + std::to_string(l.kernel) + " gzip",
        "boot.img.ramdisk " + std::to_string(ramdisk_at) + " " + std::to_string(l.ramdisk) + " cpio, gzip",
        "boot.img.second " + std::to_string(second_at) + " 1000 -",
        "boot.img.cmdline - 301 text",
    };
    run_result r = boot_list(box, {"--bytes", "fw.bin", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows_of(r.out), parts);
    r = boot_list(box, {"--json", "fw.bin", "boot.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json null;
    const nlohmann::json parts_json = {
        {"image", "fw.bin"},
        {"name", "boot.img"},
        {"what", "Android boot image, header version 0, page size 2048"},
        {"entries",
         {{{"name", "boot.img.kernel"}, {"offset", 2048}, {"size", l.kernel}, {"format", "gzip"}},
          {{"name", "boot.img.ramdisk"},
           {"offset", ramdisk_at},
           {"size", l.ramdisk},
           {"format", "cpio, gzip"}},
          {{"name", "boot.img.second"}, {"offset", second_at}, {"size", 1000}, {"format", null}},
          {{"name", "boot.img.cmdline"}, {"offset", null}, {"size", 301}, {"format", "text"}}}},
        {"problem", null}};
    EXPECT_EQ(json_of(r), parts_json);

    std::vector<std::string> entry_rows;
    nlohmann::json entries = nlohmann::json::array();
    for (const std::string& line : l.entries) {
        const auto [row, entry] = boot_cpio_entry(line);
        entry_rows.push_back(row);
        entries.push_back(entry);
    }
    const auto title = [](const std::string& name, const std::string& what) {
        return "fw.bin: " + name + ": ramdisk, " + what;
    };
    for (const auto& [name, what] : std::vector<std::pair<std::string, std::string>>{
             {"boot.img.ramdisk", "gzip"}, {"recovery.img.ramdisk", "lz4 (legacy)"}}) {
        std::vector<std::string> rows = {title(name, what), "MODE OWNER SIZE NAME"};
        rows.insert(rows.end(), entry_rows.begin(), entry_rows.end());
        r = boot_list(box, {"fw.bin", name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(rows_of(r.out), rows) << name;
        r = boot_list(box, {"--json", "fw.bin", name});
        nlohmann::json j = json_of(r);
        EXPECT_EQ(j["what"], "ramdisk, " + what) << name;
        EXPECT_EQ(j["entries"], entries) << name;
        EXPECT_EQ(j["problem"], null) << name;
    }

    r = boot_list(box, {"--bytes", "fw.bin", "system.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows_of(r.out), (std::vector<std::string>{
                                  "fw.bin: system.img: Android sparse image, 4096-byte blocks, 3 chunks",
                                  "NR TYPE BLOCKS AT SIZE", "1 raw 2 0 8192",
                                  "2 fill 0xdeadbeef 3 8192 12288", "3 dont-care 5 20480 20480"}));
    r = boot_list(box, {"--json", "fw.bin", "system.img"});
    EXPECT_EQ(
        json_of(r)["entries"],
        nlohmann::json(
            {{{"number", 1}, {"type", "raw"}, {"value", null}, {"blocks", 2}, {"at", 0}, {"size", 8192}},
             {{"number", 2},
              {"type", "fill"},
              {"value", 0xdeadbeefu},
              {"blocks", 3},
              {"at", 8192},
              {"size", 12288}},
             {{"number", 3},
              {"type", "dont-care"},
              {"value", null},
              {"blocks", 5},
              {"at", 20480},
              {"size", 20480}}}));

    for (const std::string name : {"cache.bin", "boot.img.kernel"}) {
        r = boot_list(box, {"fw.bin", name});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err,
                  "tarnifex-list: fw.bin: " + name +
                      " holds nothing whose inside the listing shows (a boot image's parts, its ramdisk's "
                      "entries, a sparse image's chunks)\n");
    }
}

// fw.bin with a boot.img of version 2 and a recovery.img of version 3.
bool boot_mounted_image(const sandbox& box, std::string& why)
{
    boot_original o;
    if (!boot_original_made(box, 2, 2048, o, why))
        return false;
    boot_given v3 = o.given;
    v3.version = 3;
    v3.page = 4096;
    v3.second.clear();
    v3.dtb.clear();
    o.image.parts[recovery_slot] = mkbootimg_image(box, v3, why);
    o.image.write((box.dir / "fw.bin").string());
    return !o.image.parts[recovery_slot].empty();
}

// The image of boot_mounted_image in a box of its own, for the mount's tests.
class boot_mounting : public testing::Test {
  protected:
    void SetUp() override
    {
        for (const std::string& missing : {why_no_mount(), boot_no_oracle()})
            if (!missing.empty())
                GTEST_SKIP() << missing;
        std::string why;
        ASSERT_TRUE(boot_mounted_image(box, why)) << why;
    }
    sandbox box;
};

// The parts a version has, not the ramdisk's files, as read-only files
// beside their partition, holding what tarnifex-cat writes.
TEST_F(boot_mounting, mount_shows_the_parts_as_tarnifex_cat_writes_them)
{
    const mount_point m(box);
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    const std::vector<std::string> layers = {
        "boot.img.cmdline",     "boot.img.dtb",           "boot.img.kernel",
        "boot.img.ramdisk",     "boot.img.recovery_dtbo", "boot.img.second",
        "recovery.img.cmdline", "recovery.img.kernel",    "recovery.img.ramdisk"};
    std::vector<std::string> names = layers;
    names.insert(names.end(), std_names.begin(), std_names.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(m.names(), names);
    for (const std::string& name : layers) {
        const run_result r = boot_cat(box, "fw.bin", name);
        EXPECT_TRUE(slurp(m.dir / name) == boot_out(r)) << name;
        const int fd = open((m.dir / name).c_str(), O_WRONLY);
        EXPECT_EQ(fd, -1) << name;
        EXPECT_EQ(errno, EROFS) << name;
        if (fd >= 0)
            close(fd);
    }
}

// Under -w a new command line written into the header's field through the
// mount shows in boot.img.cmdline at once, and in the image.
TEST_F(boot_mounting, mount_w_shows_a_command_line_written_into_the_header)
{
    {
        const mount_point m(box, {"-w"});
        ASSERT_EQ(m.result.status, 0) << m.result.err;
        EXPECT_EQ(text(m.dir / "boot.img.cmdline"), boot_cmdline(600, 1) + "\n");
        const int fd = open((m.dir / "boot.img").c_str(), O_WRONLY);
        if (fd < 0)
            FAIL() << "boot.img does not open for writing: " << std::strerror(errno);
        // The first field ends at its NUL; the extra field is emptied too.
        EXPECT_EQ(pwrite(fd, "root=/dev/sda1", 15, 64), 15);
        EXPECT_EQ(pwrite(fd, "", 1, 608), 1);
        close(fd);
        EXPECT_EQ(text(m.dir / "boot.img.cmdline"), "root=/dev/sda1\n");
    }
    EXPECT_EQ(boot_cat(box, "fw.bin", "boot.img.cmdline").out, "root=/dev/sda1\n");
}

} // namespace
