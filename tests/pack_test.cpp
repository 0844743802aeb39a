// pack_test.cpp - tarnifex-pack: the header it writes, what --like keeps, the
// replacement form, holes, its refusals, the atomic write
#include "content_builder.h"
#include "image_builder.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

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

bytes flipped_byte(bytes b, std::size_t at)
{
    b[at] ^= 0x5a;
    return b;
}

// An image already at OUTPUT's name, which a run that fails must leave as it is.
bytes old_image() { return image_builder::sized({10}, 77).build(); }

const std::string pack_usage = "usage: tarnifex-pack [-f] [--like ORIGINAL] OUTPUT [PART...]\n"
                               "       tarnifex-pack [-f] [--like ORIGINAL] OUTPUT NAME=FILE...\n";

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

    // Two parts for an original of three: -f says that is meant.
    EXPECT_EQ(box.run({"-f", "--like", "orig.bin", "new.bin", "x", "y"}, packing()).status, 0);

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
    EXPECT_EQ(box.run({"--like=orig.bin", "-f", "new.bin", "x"}, packing()).status, 0);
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

// The full cycle, done by hand: take the original apart in a folder of its
// own, put the replacements in place of their partitions, pack it back.
bytes full_cycle(const sandbox& box, const std::string& original,
                 const std::vector<std::pair<std::string, std::string>>& replaced)
{
    const fs::path dir = box.dir / "cycle";
    fs::remove_all(dir);
    fs::create_directory(dir);
    fs::copy_file(box.dir / original, dir / "fw.bin");
    run_options o = unpacking();
    box.run({"fw.bin"}, o, "cycle");
    for (const auto& [output, file] : replaced)
        fs::copy_file(box.dir / file, dir / output, fs::copy_options::overwrite_existing);
    // The user who repacks an unsound original by hand says that is meant.
    box.run({"-f", "--like", "fw.bin", "new.bin"}, packing(), "cycle");
    bytes b = slurp(dir / "new.bin");
    fs::remove_all(dir);
    return b;
}

// NAME=FILE takes every partition from the original but those named, by
// number or name, grown, shrunk or emptied: the image a full unpack, the
// files replaced and a repack give.
TEST(pack, replaces_named_partitions_and_takes_the_rest_from_the_original)
{
    sandbox box;
    image_builder::standard().with_words(5, 6).with_lead(pattern(40, 9)).write((box.dir / "fw.bin").string());
    write_file(box.dir / "patched.img", pattern(9000, 11));
    write_file(box.dir / "small", pattern(7, 12));
    write_file(box.dir / "empty", {});
    const run_result r = box.run(
        {"--like", "fw.bin", "new.bin", "boot.img=patched.img", "4=small", "vfat.bin=empty"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "    packing mbr-xboot.bin                0 KBytes\n"
                     "    packing boot.img                     8 KBytes from patched.img\n"
                     "    packing recovery.img                 2 KBytes\n"
                     "    packing system.img                   0 KBytes from small\n"
                     "    packing userdata.img                 0 KBytes\n"
                     "    packing cache.bin                    0 KBytes\n"
                     "    packing vfat.bin                     0 KBytes from empty\n");
    EXPECT_EQ(slurp(box.dir / "new.bin"),
              full_cycle(box, "fw.bin",
                         {{"boot.img", "patched.img"}, {"system.img", "small"}, {"vfat.bin", "empty"}}));

    // In place, and in a numbered layout by the output's name without its folder.
    fs::create_directory(box.dir / "dl");
    const image_builder numbered = image_builder::sized({100, 200, 300});
    numbered.write((box.dir / "dl/fw.bin").string());
    EXPECT_EQ(box.run({"--like", "dl/fw.bin", "dl/fw.bin", "fw.bin.2=small"}, packing()).status, 0);
    image_builder want = numbered;
    want.parts[1] = pattern(7, 12);
    EXPECT_EQ(slurp(box.dir / "dl/fw.bin"), want.build());
}

// A replacement that leaves the output byte for byte the original is said,
// naming both, with status 0: a partition put back as it was, and an
// expanded file system written back unchanged. Where anything changed,
// nothing is said.
TEST(pack, says_when_a_replacement_changed_nothing)
{
    sandbox box;
    sparse_builder s;
    s.raw(3, 5).hole(4).raw(2, 7);
    image_builder img = image_builder::standard();
    img.parts[3] = s.build();
    img.write((box.dir / "fw.bin").string());
    write_file(box.dir / "boot", img.parts[1]);
    write_file(box.dir / "expanded", s.expanded);
    write_file(box.dir / "other", flipped_byte(img.parts[1], 2999));
    write_file(box.dir / "zeroed", flipped_byte(s.expanded, 3 * 16 + 1));
    struct run_case {
        std::vector<std::string> replaced;
        bool unchanged;
    };
    const std::vector<run_case> runs = {
        {{"boot.img=boot"}, true},
        {{"system.img.raw=expanded"}, true},
        {{"2=boot", "system.img.raw=expanded"}, true},
        {{"boot.img=other"}, false},
        {{"boot.img=boot", "system.img.raw=zeroed"}, false},
    };
    for (const run_case& c : runs) {
        std::vector<std::string> args = {"--like", "fw.bin", "new.bin"};
        args.insert(args.end(), c.replaced.begin(), c.replaced.end());
        fs::remove(box.dir / "new.bin");
        const run_result r = box.run(args, packing());
        EXPECT_EQ(r.status, 0) << c.replaced[0];
        EXPECT_EQ(r.err, c.unchanged
                             ? "tarnifex-pack: new.bin is fw.bin unchanged, byte for byte: nothing was "
                               "replaced\n"
                             : "")
            << c.replaced[0];
        EXPECT_EQ(slurp(box.dir / "new.bin") == img.build(), c.unchanged) << c.replaced[0];
    }
}

// The leading bytes that tell a boot image apart, and a sparse image (ext4's
// are content_builder.h's).
bytes android_boot()
{
    bytes b = pattern(4096, 21);
    const std::string magic = "ANDROID!";
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
}

bytes sparse_image() { return sparse_builder().raw(3, 7).hole(2).build(); }

// A sparse image in blocks of 1 KiB whose expanded bytes begin with an ext4
// superblock, so that its kind is known.
sparse_builder sparse_ext4()
{
    sparse_builder s;
    s.block = 1024;
    s.chunk(0xcac1, 4, 12 + 4096, ext_head());
    s.expanded = ext_head();
    return s;
}

// A file of another kind than its partition holds, or than its slot of the
// standard layout takes where that is unknown, is almost surely the wrong
// file: refused with one line naming both, as a replacement and as a plain
// part in its slot, and packed with -f. What holds no known kind packs.
TEST(pack, a_file_of_another_kind_than_its_partition_is_refused_unless_forced)
{
    struct misfit {
        std::string slot;
        bytes contents;
        std::string replaced, plain;
    };
    const std::vector<misfit> cases = {
        {"boot.img", sparse_image(),
         "boot.img=new: new holds an Android sparse image, but boot.img of fw.bin holds an Android boot "
         "image",
         "parts/boot.img holds an Android sparse image, which belongs in system.img, userdata.img or "
         "cache.bin"},
        {"system.img", android_boot(),
         "system.img=new: new holds an Android boot image, but system.img of fw.bin holds an ext4 file "
         "system",
         "parts/system.img holds an Android boot image, which belongs in boot.img or recovery.img"},
        {"boot.img", ext_head(),
         "boot.img=new: new holds an ext4 file system, but boot.img of fw.bin holds an Android boot image",
         "parts/boot.img holds an ext4 file system, which belongs in system.img, userdata.img or cache.bin"},
        // The original's cache.bin holds no known kind: the slot decides.
        {"cache.bin", android_boot(),
         "cache.bin=new: new holds an Android boot image, which belongs in boot.img or recovery.img, not "
         "cache.bin",
         "parts/cache.bin holds an Android boot image, which belongs in boot.img or recovery.img"},
        // Where a boot image was, a file that is none (a bare kernel) is
        // refused by name; in its slot as a plain part, it is no known kind.
        {"boot.img",
         {0x41},
         "boot.img=new: new holds no Android boot image, but boot.img of fw.bin holds one",
         ""},
    };
    image_builder img = image_builder::standard();
    img.parts = {mbr_sector(), android_boot(),  android_boot(),  ext_head(),
                 ext_head(),   pattern(100, 5), pattern(4096, 6)};
    for (const misfit& c : cases) {
        sandbox box;
        img.write((box.dir / "fw.bin").string());
        fs::create_directory(box.dir / "parts");
        ASSERT_EQ(box.run({"../fw.bin"}, unpacking(), "parts").status, 0);
        write_file(box.dir / "new", c.contents);
        write_file(box.dir / "parts" / c.slot, c.contents);
        std::vector<std::string> plain = {"o.bin"};
        for (const std::string& n : std_names)
            plain.push_back("parts/" + n);
        const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
            {{"--like", "fw.bin", "o.bin", c.slot + "=new"}, c.replaced}, {plain, c.plain}};
        for (const auto& [args, line] : forms) {
            const std::string what = c.slot + " " + args[1];
            const auto before = box.files();
            const run_result r = box.run(args, packing());
            EXPECT_EQ(r.status, line.empty() ? 0 : 64) << what << ": " << r.err;
            if (line.empty())
                continue;
            EXPECT_EQ(r.err, "tarnifex-pack: " + line + "; -f (--force) packs it anyway\n") << what;
            EXPECT_EQ(r.out, "") << what;
            // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
            EXPECT_EQ(box.files(), before) << what;
            std::vector<std::string> forced = args;
            forced.insert(forced.begin(), "-f");
            EXPECT_EQ(box.run(forced, packing()).status, 0) << what;
            fs::remove(box.dir / "o.bin");
        }
    }
}

// The expanded form of a sparse partition, as tarnifex-cat writes it and the
// mount shows it, goes back as NAME.raw=FILE, written in the style of the
// original's sparse image: unchanged, the image comes back byte for byte;
// changed, the partition expands to the file, as simg2img expands it too.
TEST(pack, an_expanded_partition_goes_back_in_the_style_of_its_sparse_image)
{
    sandbox box;
    sparse_builder s = sparse_ext4();
    s.raw(3, 5).hole(4).fill(2, 0xdeadbeef).raw(2, 7).hole(3);
    image_builder img = image_builder::standard();
    img.parts[3] = s.build();
    img.write((box.dir / "fw.bin").string());
    run_options cat = packing();
    cat.tool = "tarnifex-cat";
    const run_result x = box.run({"fw.bin", "system.img.raw"}, cat);
    ASSERT_EQ(bytes(x.out.begin(), x.out.end()), s.expanded);
    write_file(box.dir / "x", s.expanded);

    const run_result same = box.run({"--like", "fw.bin", "same.bin", "system.img.raw=x"}, packing());
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "tarnifex-pack: same.bin is fw.bin unchanged, byte for byte: nothing was replaced\n");
    EXPECT_NE(same.out.find("    packing system.img.raw              18 KBytes from x\n"), std::string::npos)
        << same.out;
    EXPECT_EQ(slurp(box.dir / "same.bin"), img.build());

    // A few bytes changed, some written into a don't-care block, a raw one zeroed.
    bytes edited = s.expanded;
    const std::size_t block = 1024;
    for (std::size_t k = 0; k < 4; k++) {
        edited[4 * block + 100 + k] = static_cast<unsigned char>(0xa0 + k);
        edited[8 * block + 7 + k] = static_cast<unsigned char>(0xb0 + k);
    }
    std::fill_n(edited.begin() + static_cast<long>(13 * block), block, 0);
    write_file(box.dir / "edited", edited);
    const run_result changed = box.run({"--like", "fw.bin", "new.bin", "system.img.raw=edited"}, packing());
    ASSERT_EQ(changed.status, 0) << changed.err;
    const run_result back = box.run({"new.bin", "system.img.raw"}, cat);
    EXPECT_EQ(bytes(back.out.begin(), back.out.end()), edited);
    for (std::uint32_t i = 0; i < 7; i++) {
        const run_result part = box.run({"new.bin", std::to_string(i + 1)}, cat);
        if (i != 3)
            EXPECT_EQ(bytes(part.out.begin(), part.out.end()), img.parts[i]) << i;
        else
            write_file(box.dir / "new.simg", bytes(part.out.begin(), part.out.end()));
    }
    const std::string simg2img = find_system_tool("simg2img");
    if (!simg2img.empty()) {
        const fs::path raw = box.dir / "simg2img.raw";
        ASSERT_TRUE(
            run_tool({simg2img, (box.dir / "new.simg").string(), raw.string()}, box.logs / "s").first);
        EXPECT_EQ(slurp(raw), edited);
    }

    // Longer than the partition expands to: its size on the device.
    bytes longer = s.expanded;
    const bytes more = pattern(1500, 8);
    longer.insert(longer.end(), more.begin(), more.end());
    write_file(box.dir / "long", longer);
    const run_result refused = box.run({"--like", "fw.bin", "o.bin", "system.img.raw=long"}, packing());
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.err,
              "tarnifex-pack: system.img.raw=long: long is 19932 bytes, more than the 18432 bytes "
              "system.img of fw.bin expands to, its size on the device; -f (--force) packs it "
              "anyway\n");
    EXPECT_FALSE(fs::exists(box.dir / "o.bin"));
    ASSERT_EQ(box.run({"-f", "--like", "fw.bin", "o.bin", "system.img.raw=long"}, packing()).status, 0);
    const run_result grown = box.run({"o.bin", "system.img.raw"}, cat);
    longer.resize(20 * block, 0);
    EXPECT_EQ(bytes(grown.out.begin(), grown.out.end()), longer);
}

// Two sparse partitions that claim the most a header can, 0xffffffff blocks
// of 0x7fffffff bytes each, packed from empty files: the progress total of
// 2^64 bytes saturates, and past each file's end is one don't-care run.
TEST(pack, expanded_partitions_of_the_largest_claims_pack_from_empty_files)
{
    sandbox box;
    sparse_builder s;
    s.block = 0x7fffffff;
    s.chunk(0xcac3, 0x7fffffff, 12, {}).chunk(0xcac3, 0x7fffffff, 12, {}).chunk(0xcac3, 1, 12, {});
    s.blocks_claimed = 0xffffffff;
    image_builder img = image_builder::standard();
    img.parts[3] = img.parts[4] = s.build();
    img.write((box.dir / "fw.bin").string());
    write_file(box.dir / "empty", {});
    const run_result r =
        box.run({"--like", "fw.bin", "o.bin", "system.img.raw=empty", "userdata.img.raw=empty"}, packing());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: o.bin is fw.bin unchanged, byte for byte: nothing was replaced\n");
    // Nothing of the files, and the same claim: the original's own chunks.
    EXPECT_EQ(slurp(box.dir / "o.bin"), slurp(box.dir / "fw.bin"));
}

// NAME.raw=FILE where the partition has no expanded form, or where FILE is
// of another kind than the expanded partition: status 64, nothing written.
TEST(pack, an_expanded_partition_that_does_not_fit_is_refused)
{
    sandbox box;
    sparse_builder s = sparse_ext4();
    image_builder img = image_builder::standard();
    img.parts[3] = s.build();
    img.write((box.dir / "fw.bin").string());
    s.blocks_claimed = 99;
    img.parts[3] = s.build();
    img.write((box.dir / "bad.bin").string());
    // A bare header that claims 65535 bytes of header: the rest would be
    // userdata.img's.
    sparse_builder headed;
    headed.header_size = 65535;
    bytes bare = headed.build();
    bare.resize(28);
    img.parts[3] = bare;
    img.write((box.dir / "headed.bin").string());
    write_file(box.dir / "x", ext_head());
    write_file(box.dir / "boot", android_boot());
    write_file(box.dir / "sp", sparse_image());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--like", "fw.bin", "o.bin", "boot.img.raw=x"},
         "no partition boot.img.raw in fw.bin: boot.img holds no Android sparse image, so it has no expanded "
         "form\n" +
             pack_usage},
        {{"--like", "bad.bin", "o.bin", "4.raw=x"},
         "partition 4 (system.img) is an Android sparse image whose chunk table does not add up (the chunks "
         "hold 4 blocks, not the header's 99): no system.img.raw\n" +
             pack_usage},
        {{"--like", "headed.bin", "o.bin", "system.img.raw=x"},
         "partition 4 (system.img) is an Android sparse image whose chunk table does not add up (headers of "
         "65535 and 12 bytes, more than the partition's 28): no system.img.raw\n" +
             pack_usage},
        {{"--like", "fw.bin", "o.bin", "4.raw=boot"},
         "4.raw=boot: boot holds an Android boot image, but system.img.raw of fw.bin holds an ext4 file "
         "system; -f (--force) packs it anyway\n"},
        {{"--like", "fw.bin", "o.bin", "system.img.raw=sp"},
         "system.img.raw=sp: sp holds an Android sparse image, but system.img.raw of fw.bin is system.img "
         "expanded: to replace the sparse image itself, give system.img=sp; -f (--force) packs it anyway\n"},
    };
    const auto before = box.files();
    for (const auto& [args, err] : cases) {
        const run_result r = box.run(args, packing());
        EXPECT_EQ(r.status, 64) << args[3];
        EXPECT_EQ(r.err, "tarnifex-pack: " + err) << args[3];
    }
    // cppcheck-suppress knownConditionTrueFalse ; the runs in between may have changed files
    EXPECT_EQ(box.files(), before);
}

// The file an image replaces is kept as OUTPUT~, and said so: a command with
// its names swapped (the download given as OUTPUT) loses nothing. An empty
// OUTPUT holds nothing to keep; an OUTPUT~ that is no file is refused before
// anything is written.
TEST(pack, the_file_it_replaces_is_kept_as_output_tilde)
{
    sandbox box;
    const image_builder dl = image_builder::standard();
    dl.write((box.dir / "dl.bin").string());
    image_builder::standard().with_words(1, 2).write((box.dir / "mod.bin").string());
    write_file(box.dir / "new.img", pattern(3000, 4));
    write_file(box.dir / "dl.bin~", {});
    const std::vector<std::string> swapped = {"dl.bin", "--like", "mod.bin", "boot.img=new.img"};
    const run_result r = box.run(swapped, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was dl.bin is now dl.bin~\n");
    EXPECT_EQ(slurp(box.dir / "dl.bin~"), dl.build());

    std::ofstream(box.dir / "empty.bin").close();
    const run_result empty = box.run({"empty.bin", "new.img"}, packing());
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "");
    EXPECT_FALSE(fs::exists(box.dir / "empty.bin~"));

    for (const char* what : {"symlink", "folder"}) {
        fs::remove(box.dir / "dl.bin~");
        if (std::string(what) == "symlink")
            fs::create_symlink("mod.bin", box.dir / "dl.bin~");
        else
            fs::create_directory(box.dir / "dl.bin~");
        const auto before = box.files();
        const run_result refused = box.run(swapped, packing());
        EXPECT_EQ(refused.status, 1) << what;
        EXPECT_EQ(refused.err,
                  "creat: dl.bin~: exists and is not a file: the file that is dl.bin is kept under "
                  "that name once it is replaced; move it away first\n")
            << what;
        // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
        EXPECT_EQ(box.files(), before) << what;
    }
}

// An OUTPUT~ that is one of the run's inputs, by any name of its storage, is
// never replaced: the file that was OUTPUT is kept under the next numbered
// name instead, GNU's OUTPUT.~N~, which replaces nothing either. The
// download kept as fw.bin~ by a repack in place and then packed from; a
// replacement the user named out.bin~; the download by another name, a hard
// link, at OUTPUT~. An OUTPUT~ that is no input is replaced as before.
TEST(pack, an_output_tilde_that_is_an_input_is_never_replaced)
{
    sandbox box;
    const image_builder dl = image_builder::standard();
    dl.write((box.dir / "fw.bin").string());
    const bytes x = pattern(3000, 41);
    const bytes y = pattern(2500, 42);
    write_file(box.dir / "x", x);
    write_file(box.dir / "y", y);
    const auto with_boot = [&](const bytes& boot) {
        image_builder b = dl;
        b.parts[1] = boot;
        return b.build();
    };
    const auto kept_somewhere = [&](const bytes& b) {
        const auto files = box.files();
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.second == b; });
    };

    run_result r = box.run({"--like", "fw.bin", "fw.bin", "boot.img=x"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was fw.bin is now fw.bin~\n");
    r = box.run({"--like", "fw.bin~", "fw.bin", "boot.img=y"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was fw.bin is now fw.bin.~1~\n");
    r = box.run({"--like", "fw.bin~", "fw.bin", "boot.img=x"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was fw.bin is now fw.bin.~2~\n");
    EXPECT_EQ(slurp(box.dir / "fw.bin~"), dl.build());
    EXPECT_EQ(slurp(box.dir / "fw.bin.~1~"), with_boot(x));
    EXPECT_EQ(slurp(box.dir / "fw.bin.~2~"), with_boot(y));
    EXPECT_EQ(slurp(box.dir / "fw.bin"), with_boot(x));

    // The user's edit as out.bin~, and an out.bin.~1~ of theirs: both stay.
    write_file(box.dir / "out.bin", old_image());
    const bytes edited = pattern(1234, 43);
    write_file(box.dir / "out.bin~", edited);
    write_file(box.dir / "out.bin.~1~", pattern(10, 44));
    r = box.run({"--like", "fw.bin~", "out.bin", "boot.img=out.bin~"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was out.bin is now out.bin.~2~\n");
    EXPECT_EQ(slurp(box.dir / "out.bin~"), edited);
    EXPECT_EQ(slurp(box.dir / "out.bin.~1~"), pattern(10, 44));
    EXPECT_EQ(slurp(box.dir / "out.bin.~2~"), old_image());
    EXPECT_EQ(slurp(box.dir / "out.bin"), with_boot(edited));
    EXPECT_TRUE(kept_somewhere(dl.build()));

    // The download at new.bin~ through a hard link, packed from by its name
    // fw.bin~; then, with new.bin~ no input, replaced: dl.bin still has it.
    write_file(box.dir / "new.bin", old_image());
    fs::create_hard_link(box.dir / "fw.bin~", box.dir / "new.bin~");
    r = box.run({"--like", "fw.bin~", "new.bin", "boot.img=y"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was new.bin is now new.bin.~1~\n");
    EXPECT_EQ(slurp(box.dir / "new.bin~"), dl.build());
    EXPECT_EQ(slurp(box.dir / "new.bin.~1~"), old_image());
    fs::rename(box.dir / "fw.bin~", box.dir / "dl.bin");
    r = box.run({"--like", "fw.bin", "new.bin", "boot.img=x"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    // fw.bin holds x already.
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was new.bin is now new.bin~\n"
                     "tarnifex-pack: new.bin is fw.bin unchanged, byte for byte: nothing was replaced\n");
    EXPECT_EQ(slurp(box.dir / "new.bin~"), with_boot(y));
    EXPECT_EQ(slurp(box.dir / "dl.bin"), dl.build());
    EXPECT_TRUE(kept_somewhere(edited));
    EXPECT_EQ(box.names(), (std::vector<std::string>{"dl.bin", "fw.bin", "fw.bin.~1~", "fw.bin.~2~",
                                                     "new.bin", "new.bin.~1~", "new.bin~", "out.bin",
                                                     "out.bin.~1~", "out.bin.~2~", "out.bin~", "x", "y"}));
}

// Without a second descriptor for the new file, it takes a name of its own
// before its close: the image is put in place and the old one kept all the
// same, and a close that fails leaves OUTPUT as it was and no stray file.
TEST(pack, without_a_second_descriptor_the_image_appears_whole_or_not_at_all)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    sandbox box;
    write_file(box.dir / "p", pattern(5000, 1));
    write_file(box.dir / "out.bin", old_image());
    const std::string preload = "LD_PRELOAD=" + shim_path();
    run_result r = box.run({"out.bin", "p"}, packing({preload, "FAULT_NO_DUP=1", "FAULT_CLOSE=out.bin"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write: out.bin: Input/output error\n");
    EXPECT_EQ(slurp(box.dir / "out.bin"), old_image());
    EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "p"}));

    r = box.run({"out.bin", "p"}, packing({preload, "FAULT_NO_DUP=1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnifex-pack: the file that was out.bin is now out.bin~\n");
    image_builder want;
    want.parts = {pattern(5000, 1)};
    EXPECT_EQ(slurp(box.dir / "out.bin"), want.build());
    EXPECT_EQ(slurp(box.dir / "out.bin~"), old_image());
    EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "out.bin~", "p"}));
}

// Bytes after the original's partitions (a signature, padding) make it
// unsound, as the listing says; with -f they stay as they are after the new
// partitions, and a warning says that a signature among them won't match.
TEST(pack, bytes_after_the_partitions_are_kept_with_force)
{
    sandbox box;
    const image_builder img = image_builder::standard();
    const bytes trailer = pattern(256, 99);
    bytes signed_img = img.build();
    signed_img.insert(signed_img.end(), trailer.begin(), trailer.end());
    write_file(box.dir / "signed.bin", signed_img);
    write_file(box.dir / "x", pattern(5000, 3));
    const run_result r = box.run({"-f", "--like", "signed.bin", "new.bin", "boot.img=x"}, packing());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "tarnifex-pack: signed.bin: warning: the file is 256 bytes longer than its header says "
              "(22864, not 22608 bytes): tarnifex refuses it\n"
              "tarnifex-pack: signed.bin: warning: the 256 bytes after its partitions stay as they are, "
              "after the new ones: a signature among them over the old contents won't match changed "
              "contents\n");
    image_builder want = img;
    want.parts[1] = pattern(5000, 3);
    bytes packed = want.build();
    packed.insert(packed.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(slurp(box.dir / "new.bin"), packed);
}

// An original tarnifex takes apart with a warning is packed from what it
// holds, as the full cycle would; each partition it lacks bytes of is named.
TEST(pack, an_unsound_original_is_packed_from_what_it_holds)
{
    sandbox box;
    image_builder::sized({3000, 2000, 1000})
        .with_offset(2, 1928 + 3000 - 1536)
        .cut(1)
        .write((box.dir / "fw.bin").string());
    write_file(box.dir / "x", pattern(50, 3));
    const std::vector<std::string> problems = {
        "the file is 1 byte shorter than its header says (7927 of 7928 bytes): tarnifex warns and writes "
        "only "
        "what is there",
        "partition 2 (fw.bin.2) has a negative size, -1536 bytes: the next partition starts before it, and "
        "tarnifex writes it empty",
        "partition 3 (fw.bin.3) is cut short: the file holds 4535 of its 4536 bytes"};
    // Refused, in the listing's words, with nothing made...
    const run_result refused = box.run({"--like", "fw.bin", "new.bin", "1=x"}, packing());
    EXPECT_EQ(refused.status, 64);
    std::string said = "tarnifex-pack: fw.bin is not sound, so the image packed from it would not be:\n";
    for (const std::string& p : problems)
        said += "  " + p + "\n";
    EXPECT_EQ(refused.err, said + "-f (--force) packs it from what it holds\n");
    EXPECT_FALSE(fs::exists(box.dir / "new.bin"));
    // ...and packed from what it holds with -f, each problem a warning.
    const run_result r = box.run({"--like", "fw.bin", "new.bin", "1=x", "-f"}, packing());
    EXPECT_EQ(r.status, 0);
    std::string warned;
    for (const std::string& p : problems)
        warned += "tarnifex-pack: fw.bin: warning: " + p + "\n";
    EXPECT_EQ(r.err, warned);
    EXPECT_EQ(slurp(box.dir / "new.bin"), full_cycle(box, "fw.bin", {{"fw.bin.1", "x"}}));
    run_options o = packing();
    o.tool = "tarnifex-list";
    EXPECT_EQ(box.run(list_args({"new.bin"}), o).status, 0);
}

// Holes in the parts and in the original stay holes: the image allocates
// about what they do, and holds the same bytes as a dense copy.
TEST(pack, holes_stay_holes)
{
    sandbox box;
    const auto sparse_file = [&](const std::string& name, std::uintmax_t size, std::uintmax_t data_at) {
        std::ofstream(box.dir / name).close();
        fs::resize_file(box.dir / name, size);
        std::fstream f(box.dir / name, std::ios::in | std::ios::out | std::ios::binary);
        const bytes d = pattern(5000, static_cast<unsigned>(data_at));
        f.seekp(static_cast<std::streamoff>(data_at));
        f.write(reinterpret_cast<const char*>(d.data()), long(d.size()));
    };
    const auto allocated = [&](const std::string& name) {
        struct stat st {};
        stat((box.dir / name).c_str(), &st);
        return static_cast<std::uintmax_t>(st.st_blocks) * 512;
    };
    // Holes of several copy chunks, at an edge and inside, and a size that
    // ends mid-block.
    sparse_file("a", 16 << 20, 3 << 20);
    sparse_file("b", (8 << 20) + 123, 0);
    write_file(box.dir / "c", pattern(3000, 3));
    if (allocated("a") >= (1 << 20))
        GTEST_SKIP() << "this file system keeps no holes";

    ASSERT_EQ(box.run({"plain.bin", "a", "b", "c"}, packing()).status, 0);
    // The end of the last part is data; the image may end in a hole too.
    ASSERT_EQ(box.run({"ends-in-a-hole.bin", "c", "a"}, packing()).status, 0);
    ASSERT_EQ(box.run({"--like", "plain.bin", "replaced.bin", "3=a"}, packing()).status, 0);

    image_builder dense;
    dense.parts = {slurp(box.dir / "a"), slurp(box.dir / "b"), slurp(box.dir / "c")};
    EXPECT_EQ(slurp(box.dir / "plain.bin"), dense.build());
    dense.parts = {slurp(box.dir / "c"), slurp(box.dir / "a")};
    EXPECT_EQ(slurp(box.dir / "ends-in-a-hole.bin"), dense.build());
    dense.parts = {slurp(box.dir / "a"), slurp(box.dir / "b"), slurp(box.dir / "a")};
    EXPECT_EQ(slurp(box.dir / "replaced.bin"), dense.build());
    // Each part's data, the header, and a block or so at each edge of a hole.
    const std::uintmax_t slack = 64 << 10;
    EXPECT_LE(allocated("plain.bin"), allocated("a") + allocated("b") + allocated("c") + slack);
    EXPECT_LE(allocated("ends-in-a-hole.bin"), allocated("a") + allocated("c") + slack);
    EXPECT_LE(allocated("replaced.bin"), 2 * allocated("a") + allocated("b") + slack);
}

// Every input is read whole before the rename: OUTPUT may be the original, or
// a part where -f says so.
TEST(pack, output_may_name_an_input)
{
    sandbox box;
    const image_builder img = image_builder::sized({500, 600});
    img.write((box.dir / "fw.bin").string());
    ASSERT_EQ(box.run({"fw.bin"}, unpacking()).status, 0);
    EXPECT_EQ(box.run({"--like", "fw.bin", "fw.bin"}, packing()).status, 0);
    EXPECT_EQ(slurp(box.dir / "fw.bin"), img.build());

    EXPECT_EQ(box.run({"-f", "fw.bin.1", "fw.bin.1", "fw.bin.2"}, packing()).status, 0);
    image_builder want = image_builder::sized({});
    want.parts = {img.parts[0], img.parts[1]};
    EXPECT_EQ(slurp(box.dir / "fw.bin.1"), want.build());
}

// The name is replaced, never what it points at or shares its file with: a
// hard link keeps the old image, a symbolic link's target stays as it was;
// the file replaced is kept as OUTPUT~, the link is not.
TEST(pack, an_existing_output_is_replaced_at_once)
{
    sandbox box;
    write_file(box.dir / "p", pattern(2000, 1));
    write_file(box.dir / "out.bin", old_image());
    fs::create_hard_link(box.dir / "out.bin", box.dir / "backup.bin");
    write_file(box.dir / "target", old_image());
    fs::create_symlink("target", box.dir / "link.bin");

    EXPECT_EQ(box.run({"out.bin", "p"}, packing()).status, 0);
    EXPECT_EQ(box.run({"link.bin", "p"}, packing()).status, 0);
    EXPECT_EQ(slurp(box.dir / "backup.bin"), old_image());
    EXPECT_EQ(slurp(box.dir / "out.bin").size(), 1928u + 2000);
    EXPECT_FALSE(fs::is_symlink(box.dir / "link.bin"));
    EXPECT_EQ(slurp(box.dir / "link.bin"), slurp(box.dir / "out.bin"));
    EXPECT_EQ(slurp(box.dir / "target"), old_image());
    EXPECT_EQ(slurp(box.dir / "out.bin~"), old_image());
    EXPECT_EQ(box.names(),
              (std::vector<std::string>{"backup.bin", "link.bin", "out.bin", "out.bin~", "p", "target"}));
}

// An OUTPUT that is not an image is most likely a part given for OUTPUT by
// mistake (`tarnifex-pack mbr-xboot.bin boot.img ...`): refused, unless -f
// says to replace it. An empty file holds nothing to lose.
TEST(pack, only_an_image_or_an_empty_file_is_replaced_without_force)
{
    struct existing {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool refused;
    };
    const std::vector<existing> cases = {
        {"partition table", [](const fs::path& p) { write_file(p, mbr_sector()); }, true},
        {"text", [](const fs::path& p) { std::ofstream(p) << "notes\n"; }, true},
        {"link to text",
         [](const fs::path& p) {
             std::ofstream(p.parent_path() / "notes.txt") << "notes\n";
             fs::create_symlink("notes.txt", p);
         },
         true},
        {"empty file", [](const fs::path& p) { std::ofstream(p).close(); }, false},
    };
    for (const existing& c : cases) {
        for (const bool force : {false, true}) {
            sandbox box;
            write_file(box.dir / "kernel", pattern(3000, 1));
            c.make(box.dir / "mbr-xboot.bin");
            const auto before = box.files();
            std::vector<std::string> args = {"mbr-xboot.bin", "kernel"};
            if (force)
                args.insert(args.begin(), "--force");
            const run_result r = box.run(args, packing());
            if (c.refused && !force) {
                EXPECT_EQ(r.status, 1) << c.what;
                EXPECT_EQ(r.err,
                          "creat: mbr-xboot.bin: exists and is not an image; -f (--force) replaces it\n")
                    << c.what;
                EXPECT_EQ(r.out, "") << c.what;
                // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
                EXPECT_EQ(box.files(), before) << c.what;
            } else {
                EXPECT_EQ(r.status, 0) << c.what << (force ? " with -f" : "");
                EXPECT_EQ(slurp(box.dir / "mbr-xboot.bin").size(), 1928u + 3000) << c.what;
            }
        }
    }
}

struct refusal {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> args;
    std::string err;
    int status = 1;
};

void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

void sparse(const fs::path& p, std::uintmax_t size)
{
    std::ofstream(p).close();
    fs::resize_file(p, size);
}

// Names as long as a folder takes (255 bytes), and 3 bytes shorter: its
// OUTPUT~ fits, but not OUTPUT.~1~.
const std::string longest_output(255, 'o');
const std::string output_of_252(252, 'o');

// The bytes of each file in the work folder under 1 MiB: the rows' large
// sparse files are left out, as reading them would cost gigabytes.
std::map<std::string, bytes> small_files(const sandbox& box)
{
    std::map<std::string, bytes> all;
    for (const auto& e : fs::recursive_directory_iterator(box.dir))
        if (e.is_regular_file() && !e.is_symlink() && e.file_size() < std::uintmax_t{mib})
            all[fs::relative(e.path(), box.dir).string()] = slurp(e.path());
    return all;
}

// clang-format off
const std::vector<refusal> refusals = {
    {"missing_part", nullptr, {"out.bin", "p", "nothing"}, "open: nothing: No such file or directory\n"},
    {"folder_as_part", [](const fs::path& d) { fs::create_directory(d / "dir"); }, {"out.bin", "dir"},
     "open: dir: Is a directory\n"},
    {"named_pipe_as_part", [](const fs::path& d) { mkfifo((d / "fifo").c_str(), 0600); }, {"out.bin", "p", "fifo"},
     "open: fifo: Illegal seek\n"},
    {"device_as_part", nullptr, {"out.bin", "/dev/zero"}, "open: /dev/zero: Illegal seek\n"},
    // Files of the kernel's that state a size of 0, or of 4096 for a line.
    {"procfs_file_as_part", [](const fs::path& d) { image_builder::standard().write((d / "o").string()); },
     {"--like", "o", "out.bin", "userdata.img=/proc/self/status"},
     "open: /proc/self/status: a file of procfs, whose size the system can't state: copy it to a file first\n"},
    {"sysfs_file_as_part", nullptr, {"out.bin", "p", "/sys/devices/system/cpu/online"},
     "open: /sys/devices/system/cpu/online: a file of sysfs, whose size the system can't state: copy it to a file "
     "first\n"},
    {"more_than_477_parts", nullptr, std::vector<std::string>(479, "p"),
     "too many partitions: 478, the table holds 477\n"},
    {"4_gib_or_more", [](const fs::path& d) { sparse(d / "big1", 1ULL << 31); sparse(d / "big2", (1ULL << 31) - 1928); },
     {"out.bin", "big1", "big2"},
     "image too large: 4294967296 bytes; the format's sizes are 32-bit\n"},
    {"original_missing", nullptr, {"--like", "nothing.bin", "out.bin", "p"}, "open: nothing.bin: No such file or directory\n"},
    {"original_wrong_magic", [](const fs::path& d) { image_builder::standard().with_magic("WUX").write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "tarnifex-pack: o: not an image: it does not begin with \"WUG\"\n"},
    {"original_count_over_table", [](const fs::path& d) { image_builder::sized({10}).with_count(478).write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"},
     "tarnifex-pack: o: not an image: its header lists 478 partitions, more than the 477 its table holds\n"},
    {"original_shorter_than_header", [](const fs::path& d) { image_builder{}.cut(100).write((d / "o").string()); },
     {"--like", "o", "out.bin", "p"}, "tarnifex-pack: o: 1828 bytes, shorter than the 1928-byte header\n"},
    {"outputs_of_the_original_missing", [](const fs::path& d) { image_builder::standard().write((d / "o").string()); },
     {"--like", "o", "out.bin"}, "open: mbr-xboot.bin: No such file or directory\n"},
    {"replacement_missing", [](const fs::path& d) { image_builder::standard().write((d / "o").string()); },
     {"--like", "o", "out.bin", "boot.img=nothing"}, "open: nothing: No such file or directory\n"},
    {"output_folder_missing", nullptr, {"nowhere/out.bin", "p"}, "creat: nowhere/out.bin: No such file or directory\n"},
    {"output_is_a_folder", [](const fs::path& d) { fs::create_directory(d / "dir"); }, {"dir", "p"},
     "creat: dir: Is a directory\n"},
    // Found only once the whole image is written, as a failing rename, unless checked first.
    {"output_empty", [](const fs::path& d) { image_builder::standard().write((d / "o").string()); },
     {"--like", "o", "", "boot.img=p"}, "tarnifex-pack: OUTPUT is empty: name the file to write the image to\n" + pack_usage,
     64},
    {"output_name_leaves_no_room_for_its_backup", [](const fs::path& d) { write_file(d / longest_output, old_image()); },
     {longest_output, "p"},
     "creat: " + longest_output + ": exists, and its name leaves no room for the ~ of the name it is kept under "
     "once it is replaced: move it away first\n"},
    {"output_name_leaves_no_room_for_a_numbered_backup",
     [](const fs::path& d) {
         image_builder::standard().write((d / "o").string());
         write_file(d / output_of_252, old_image());
         write_file(d / (output_of_252 + "~"), pattern(10, 2));
     },
     {"--like", "o", output_of_252, "boot.img=" + output_of_252 + "~"},
     "creat: " + output_of_252 + ": exists, and its name leaves no room for the .~1~ of the name it is kept under "
     "once it is replaced: move it away first\n"},
    // An OSC sequence that would set the terminal's title.
    {"part_named_with_an_escape_sequence", nullptr, {"out.bin", "p", "a\033]0;x\007b"},
     "open: a\\x1b]0;x\\x07b: No such file or directory\n"},
};
// clang-format on

class pack_refuses : public testing::TestWithParam<refusal> {};

// One clear message that names its file, and status 1 (64 for a command line
// that makes no sense); an existing OUTPUT untouched, every other file too,
// and no stray file.
TEST_P(pack_refuses, and_leaves_everything_as_it_was)
{
    const refusal& c = GetParam();
    sandbox box;
    write_file(box.dir / "p", pattern(100, 1));
    write_file(box.dir / "out.bin", old_image());
    if (c.setup)
        c.setup(box.dir);
    const auto before = box.names();
    const auto contents = small_files(box);
    std::vector<std::string> args = c.args;
    if (args.size() == 479)
        args[0] = "out.bin";
    const run_result r = box.run(args, packing());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(box.dir / "out.bin"), old_image());
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have left files
    EXPECT_EQ(box.names(), before);
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
    EXPECT_EQ(small_files(box), contents);
}

INSTANTIATE_TEST_SUITE_P(table, pack_refuses, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

// What is almost surely a mistake is refused with status 64 and a line that
// says what looks wrong, and nothing is created; -f packs it as given.
TEST(pack, refuses_what_looks_like_a_mistake_unless_forced)
{
    sandbox box;
    for (std::size_t i = 0; i < std_names.size(); i++)
        write_file(box.dir / std_names[i], pattern(1000 + i, static_cast<unsigned>(i)));
    image_builder::standard().write((box.dir / "fw.bin").string());
    image_builder::standard().cut(100).write((box.dir / "trunc.bin").string());
    image_builder::standard().cut(-1).write((box.dir / "long.bin").string());
    struct mistake {
        const char* what;
        std::vector<std::string> args;
        std::string words;
    };
    const std::vector<mistake> mistakes = {
        {"two parts swapped",
         {"o.bin", "boot.img", "mbr-xboot.bin", "recovery.img", "system.img", "userdata.img", "cache.bin",
          "vfat.bin"},
         "boot.img is part 1, but boot.img is partition 2 of the standard layout: give the parts in its "
         "order"},
        {"a standard name twice",
         {"o.bin", "mbr-xboot.bin", "boot.img", "recovery.img", "system.img", "userdata.img", "cache.bin",
          "boot.img"},
         "parts 2 and 7 are both boot.img"},
        {"one left out",
         {"o.bin", "mbr-xboot.bin", "boot.img", "recovery.img", "system.img", "userdata.img", "cache.bin"},
         "the parts have standard names, but there are 6, not 7: without vfat.bin the image is numbered"},
        {"one part for seven partitions",
         {"--like", "fw.bin", "o.bin", "boot.img"},
         "fw.bin has 7 partitions, but 1 part is given: to replace some of its partitions, name each as "
         "NAME=FILE"},
        {"a cut-short original",
         {"--like", "trunc.bin", "o.bin", "boot.img=boot.img"},
         "trunc.bin is not sound, so the image packed from it would not be:\n  the file is 100 bytes "
         "shorter"},
        {"bytes after the original's partitions",
         {"--like", "long.bin", "o.bin", "boot.img=boot.img"},
         "long.bin is not sound, so the image packed from it would not be:\n  the file is 1 byte longer than "
         "its header says (22609, not 22608 bytes): tarnifex refuses it\n-f"},
    };
    for (const mistake& m : mistakes) {
        const auto before = box.files();
        const run_result r = box.run(m.args, packing());
        EXPECT_EQ(r.status, 64) << m.what;
        EXPECT_EQ(r.err.rfind("tarnifex-pack: " + m.words, 0), 0u) << m.what << ": " << r.err;
        EXPECT_NE(r.err.find("-f (--force)"), std::string::npos) << m.what;
        EXPECT_EQ(r.out, "") << m.what;
        // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
        EXPECT_EQ(box.files(), before) << m.what;
        std::vector<std::string> forced = m.args;
        forced.push_back("-f");
        EXPECT_EQ(box.run(forced, packing()).status, 0) << m.what;
        EXPECT_TRUE(fs::exists(box.dir / "o.bin")) << m.what;
        fs::remove(box.dir / "o.bin");
    }
    // Options after the first argument are options; a NAME with its folder
    // names the numbered partition of an original in a folder.
    fs::create_directory(box.dir / "dl");
    image_builder::sized({100, 200, 300}).write((box.dir / "dl/three.bin").string());
    EXPECT_EQ(box.run({"o.bin", "--like", "dl/three.bin", "dl/three.bin.3=boot.img"}, packing()).status, 0);
    EXPECT_EQ(box.run({"p.bin", "--like=dl/three.bin", "3=boot.img"}, packing()).status, 0);
    EXPECT_EQ(slurp(box.dir / "o.bin"), slurp(box.dir / "p.bin"));
}

// A command line that makes no sense: status 64, the reason where there is
// one, the usage, and nothing touched.
TEST(pack, usage_errors_have_a_status_of_their_own)
{
    sandbox box;
    image_builder::standard().write((box.dir / "fw.bin").string());
    write_file(box.dir / "x", pattern(10, 1));
    write_file(box.dir / "out.bin", old_image());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"--like"}, ""},
        {{"--like", "fw.bin"}, ""},
        {{"--bogus", "out.bin"}, ""},
        {{"out.bin"}, "nothing to pack: give the PARTs, or --like ORIGINAL"},
        {{"out.bin", "boot.img=x"},
         "NAME=FILE replaces a partition of an original: give it with --like ORIGINAL"},
        // Mixed forms: the fix that fits, for the half that is wrong.
        {{"--like", "fw.bin", "out.bin", "x", "boot.img=x"},
         "x is a plain PART among NAME=FILE replacements: name its partition too, as N=x"},
        {{"--like", "fw.bin", "out.bin", "boot.img=x", "dl/recovery.img"},
         "dl/recovery.img is a plain PART among NAME=FILE replacements: name its partition too, as "
         "recovery.img=dl/recovery.img"},
        {{"out.bin", "x", "a=b"},
         "plain PARTs and NAME=FILE can't be mixed; write a part whose name holds \"=\" as ./a=b"},
        {{"--like", "fw.bin", "out.bin", "9=x"},
         "no partition 9 in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, "
         "recovery.img, system.img, userdata.img, cache.bin, vfat.bin"},
        {{"--like", "fw.bin", "out.bin", "fw.bin.2=x"},
         "no partition fw.bin.2 in fw.bin: its partitions are 1 to 7, or by name mbr-xboot.bin, boot.img, "
         "recovery.img, system.img, userdata.img, cache.bin, vfat.bin"},
        {{"--like", "fw.bin", "out.bin", "2=x", "boot.img=x"}, "partition 2 (boot.img) is named twice"},
        {{"--like", "fw.bin", "out.bin", "=x"}, "=x: NAME=FILE needs both a NAME and a FILE"},
        {{"--like", "fw.bin", "out.bin", "boot.img="}, "boot.img=: NAME=FILE needs both a NAME and a FILE"},
        // OUTPUT last, as cp takes it: -f packs no image named NAME=FILE.
        {{"--like", "fw.bin", "boot.img=x", "2=x", "out.bin"},
         "boot.img=x looks like a replacement and out.bin like the OUTPUT: OUTPUT comes first (tarnifex-pack "
         "--like fw.bin out.bin boot.img=x 2=x)"},
        {{"-f", "--like", "fw.bin", "system.img.raw=x", "out.bin"},
         "system.img.raw=x looks like a replacement and out.bin like the OUTPUT: OUTPUT comes first "
         "(tarnifex-pack -f --like fw.bin out.bin system.img.raw=x)"},
        {{"--like", "fw.bin", "boot.img=x"},
         "boot.img=x looks like a replacement, not an OUTPUT: OUTPUT comes first (tarnifex-pack --like "
         "fw.bin "
         "OUTPUT boot.img=x)"},
    };
    const auto before = box.files();
    for (const auto& [args, why] : cases) {
        const run_result r = box.run(args, packing());
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        const std::string reason = why.empty() ? "" : "tarnifex-pack: " + why + "\n";
        EXPECT_EQ(r.err, reason + pack_usage) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
    // cppcheck-suppress knownConditionTrueFalse ; the run in between may have changed files
    EXPECT_EQ(box.files(), before);
    for (const char* asked : {"--help", "-h"}) {
        const run_result help = box.run({asked}, packing());
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_EQ(help.out.rfind(pack_usage, 0), 0u) << asked;
        EXPECT_NE(help.out.find("Exit status: 0 packed"), std::string::npos) << asked;
    }
    EXPECT_EQ(box.run({"--version"}, packing()).out.rfind("tarnifex-pack ", 0), 0u);
}

// A part whose name holds "=" is still a plain part, given with its folder;
// its progress line, like every name there, shows control characters escaped.
TEST(pack, names_with_an_equals_sign_or_a_newline_are_plain_parts)
{
    sandbox box;
    write_file(box.dir / "a=b", pattern(3000, 1));
    write_file(box.dir / "new\nline", pattern(1000, 2));
    const run_result r = box.run({"out.bin", "./a=b", "new\nline"}, packing());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "    packing ./a=b                        2 KBytes\n"
                     "    packing new\\x0aline                  0 KBytes\n");
    image_builder want;
    want.parts = {pattern(3000, 1), pattern(1000, 2)};
    EXPECT_EQ(slurp(box.dir / "out.bin"), want.build());
}

// A file system that fills up: the write fails, the new file goes, OUTPUT
// stays; where nothing ignores SIGXFSZ, the signal ends the run, and the new
// file goes all the same.
TEST(pack, a_full_file_system_leaves_the_output_untouched)
{
    for (const char* unnamed : {"0", "1"}) {
        for (const bool ignored : {true, false}) {
            const std::string how = std::string(unnamed) + (ignored ? ", SIGXFSZ ignored" : "");
            sandbox box;
            write_file(box.dir / "p", pattern(20000, 1));
            write_file(box.dir / "out.bin", old_image());
            run_options o = packing();
            o.fsize = 10000;
            o.ignore_xfsz = ignored;
            if (std::string(unnamed) == "1") {
                if (shim_path().empty())
                    continue;
                // Where the file system can't make an unnamed file, the named one is removed.
                o.env = {"LD_PRELOAD=" + shim_path(), "FAULT_NO_TMPFILE=1"};
            }
            const run_result r = box.run({"out.bin", "p"}, o);
            EXPECT_EQ(r.status, ignored ? 1 : 128 + SIGXFSZ) << how;
            EXPECT_EQ(r.err, ignored ? "write: out.bin: File too large\n" : "") << how;
            EXPECT_EQ(slurp(box.dir / "out.bin"), old_image()) << how;
            EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "p"})) << how;
        }
    }
}

// A read, sync or rename that fails is reported in the perror form, and the
// new file goes, named or not. Renaming the kept file to OUTPUT~ comes first
// where OUTPUT holds an image; an empty OUTPUT is not kept.
TEST(pack, a_failing_read_sync_or_rename_leaves_the_output_untouched)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    struct fault_case {
        std::string fault, err;
        bytes old;
    };
    const std::vector<fault_case> faults = {
        {"FAULT_READ_AT=1000", "read: p: Input/output error\n", old_image()},
        {"FAULT_FSYNC=1", "sync: out.bin: Input/output error\n", old_image()},
        {"FAULT_RENAME=1", "rename: out.bin~: Input/output error\n", old_image()},
        {"FAULT_RENAME=1", "rename: out.bin: Input/output error\n", {}},
    };
    for (const fault_case& f : faults) {
        for (const char* tmpfile : {"FAULT_NO_TMPFILE=0", "FAULT_NO_TMPFILE=1"}) {
            sandbox box;
            write_file(box.dir / "p", pattern(5000, 1));
            write_file(box.dir / "out.bin", f.old);
            const run_result r =
                box.run({"out.bin", "p"}, packing({"LD_PRELOAD=" + shim_path(), f.fault, tmpfile}));
            EXPECT_EQ(r.status, 1) << f.fault << ", " << tmpfile;
            EXPECT_EQ(r.err, f.err) << f.fault << ", " << tmpfile;
            EXPECT_EQ(slurp(box.dir / "out.bin"), f.old) << f.fault << ", " << tmpfile;
            EXPECT_EQ(box.names(), (std::vector<std::string>{"out.bin", "p"})) << f.fault << ", " << tmpfile;
        }
    }
}

// The in-kernel copy slowed down by the shim, so that the test can act while
// a part is being copied: 2 MiB in some 3 s, which a loaded machine's wait
// for the packer's line does not outlast.
class pack_interrupted : public testing::Test {
  protected:
    void SetUp() override
    {
        if (shim_path().empty())
            GTEST_SKIP() << "no fault shim in this build";
        write_file(box.dir / "small", pattern(100, 1));
        write_file(box.dir / "big", pattern(2 << 20, 2));
        write_file(box.dir / "out.bin", old_image());
    }

    sandbox::running start(std::vector<std::string> env = {})
    {
        env.insert(env.begin(), {"LD_PRELOAD=" + shim_path(), "FAULT_SLOW_COPY=100"});
        auto r = box.start({"out.bin", "small", "big"}, packing(env));
        EXPECT_TRUE(sandbox::wait_for_output(r, "packing big"));
        return r;
    }

    void expect_nothing_changed()
    {
        EXPECT_EQ(slurp(box.dir / "out.bin"), old_image());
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

// Any signal that ends the run by default removes the named new file: those
// that stop a run on purpose, and the ones a closed pipe or a quota raise.
TEST_F(pack_interrupted, a_named_new_file_is_removed_when_a_signal_ends_the_run)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM}) {
        const auto r = start({"FAULT_NO_TMPFILE=1"});
        kill(r.pid, sig);
        EXPECT_EQ(sandbox::finish(r).status, 128 + sig) << strsignal(sig);
        expect_nothing_changed();
    }
}

TEST_F(pack_interrupted, progress_to_a_closed_pipe_leaves_no_named_new_file)
{
    run_options o = packing({"LD_PRELOAD=" + shim_path(), "FAULT_NO_TMPFILE=1"});
    o.stdout_broken_pipe = true;
    EXPECT_EQ(box.run({"out.bin", "small", "big"}, o).status, 128 + SIGPIPE);
    expect_nothing_changed();
}

// An interrupt while the progress line is drawn clears the line, and then
// the new file's own handler, there before the line's, still removes the
// named new file and ends the run as the signal.
TEST_F(pack_interrupted, an_interrupt_clears_the_progress_line_and_still_removes_the_new_file)
{
    // Some 13 s of copying, which no wait on a loaded machine outlasts: the
    // line is drawn after the first, and the interrupt comes then.
    write_file(box.dir / "huge", pattern(8 << 20, 3));
    const terminal tty;
    ASSERT_FALSE(tty.path.empty());
    run_options o = packing({"LD_PRELOAD=" + shim_path(), "FAULT_SLOW_COPY=100", "FAULT_NO_TMPFILE=1"});
    o.stderr_file = tty.path;
    const sandbox::running r = box.start({"out.bin", "small", "huge"}, o);
    std::string shown;
    for (int waited = 0; waited < 1000 && shown.find("/s\033[K") == std::string::npos; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shown += tty.shown();
    }
    ASSERT_NE(shown.find("\rtarnifex-pack: "), std::string::npos) << testing::PrintToString(shown);
    kill(r.pid, SIGINT);
    EXPECT_EQ(sandbox::finish(r).status, 128 + SIGINT);
    shown += tty.shown();
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << testing::PrintToString(shown);
    EXPECT_EQ(slurp(box.dir / "out.bin"), old_image());
    EXPECT_EQ(box.names(), (std::vector<std::string>{"big", "huge", "out.bin", "small"}));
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

// The original cut short while its partitions are copied: the run fails
// naming it, whether its data is looked up for holes or copied dense, and
// OUTPUT is left as it was.
TEST(pack, an_original_that_shrinks_while_it_is_read_is_refused)
{
    if (shim_path().empty())
        GTEST_SKIP() << "no fault shim in this build";
    sandbox box;
    image_builder img = image_builder::standard();
    img.write((box.dir / "orig.bin").string());
    write_file(box.dir / "boot.new", pattern(3000, 9));
    write_file(box.dir / "out.bin", old_image());
    // Cut after the third partition: the fourth to seventh would be lost.
    const std::string cut = "FAULT_SHRINK=" + std::to_string(img.start(3));
    const run_result r =
        box.run({"--like", "orig.bin", "out.bin", "2=boot.new"}, packing({"LD_PRELOAD=" + shim_path(), cut}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read: orig.bin: changed size while being read\n");
    EXPECT_EQ(slurp(box.dir / "out.bin"), old_image());
    EXPECT_EQ(box.names(), (std::vector<std::string>{"boot.new", "orig.bin", "out.bin"}));
}

// An OUTPUT that is a device, a named pipe or a socket is never replaced by
// a file, -f or not: the node stays, and the device is not written.
TEST(pack, an_output_that_is_no_file_is_refused_even_with_force)
{
    sandbox box;
    write_file(box.dir / "p", pattern(5000, 1));
    const fs::path null_node = box.dir / "mynull";
    const fs::path fifo = box.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<fs::path, std::string>> outputs = {{fifo, "a named pipe"}};
    if (mknod(null_node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        outputs.emplace_back(null_node, "a character device");
    const fs::path backing = box.dir.parent_path() / "disk.bin";
    bytes disk = old_image();
    disk.resize(4096);
    write_file(backing, disk);
    const loop_device dev(backing, box.logs / "losetup", true);
    if (!dev.path.empty())
        outputs.emplace_back(dev.path, "a block device");
    for (const auto& [out, what] : outputs) {
        for (const bool force : {false, true}) {
            std::vector<std::string> args = {out.string(), "p"};
            if (force)
                args.insert(args.begin(), "-f");
            const run_result r = box.run(args, packing());
            EXPECT_EQ(r.status, 1) << out << force;
            EXPECT_EQ(r.err, "creat: " + out.string() + ": " + what +
                                 ", not a file: tarnifex-pack writes files; pack to a file, then copy that "
                                 "onto the device\n")
                << out << force;
            struct stat st;
            EXPECT_EQ(lstat(out.c_str(), &st), 0) << out;
            EXPECT_FALSE(S_ISREG(st.st_mode)) << out;
        }
    }
    EXPECT_EQ(slurp(backing), disk);
    if (dev.path.empty())
        std::cout << "block device not tried: " << dev.why_not << "\n";
}

// Packing that runs long shows how far it has come where standard error is
// a terminal, cleared before each packing line and at the end; elsewhere
// nothing changes.
TEST(pack, shows_its_progress_on_a_terminal_only)
{
    const std::string shim = shim_path();
    if (shim.empty())
        GTEST_SKIP() << "no fault shim in this build, to slow the copy down";
    sandbox box;
    write_file(box.dir / "a.bin", pattern(2 << 20, 1));
    write_file(box.dir / "b.bin", pattern(2 << 20, 2));
    const terminal tty;
    ASSERT_FALSE(tty.path.empty());
    run_options o = packing();
    // 64 KiB every 20 ms: some 1.3 s for the two parts.
    o.env = {"LD_PRELOAD=" + shim, "FAULT_SLOW_COPY=20"};
    o.stderr_file = tty.path;
    EXPECT_EQ(box.run({"out.bin", "a.bin", "b.bin"}, o).status, 0);
    const std::string shown = tty.shown();
    EXPECT_NE(shown.find("\rtarnifex-pack: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 4.0 MiB, "), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
    EXPECT_EQ(fs::file_size(box.dir / "out.bin"), 1928u + (4u << 20));

    o.stderr_file.clear();
    const run_result r = box.run({"again.bin", "a.bin", "b.bin"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
