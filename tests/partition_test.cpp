// partition_test.cpp - output names, the partition a command line names, shortfalls
#include "partition.h"

#include "header_of.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(partition, standard_layout_has_fixed_names_in_the_current_folder)
{
    // In partition order: index 0 is mbr-xboot.bin and index 6 is vfat.bin. None carries the
    // image's dl/ folder.
    const char* want[] = {"mbr-xboot.bin", "boot.img",  "recovery.img", "system.img",
                          "userdata.img",  "cache.bin", "vfat.bin"};
    for (std::uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(output_name("dl/fw.bin", 7, i), want[i]);
}

TEST(partition, other_layouts_are_numbered_from_one_beside_the_image)
{
    // The index counts from zero and the suffix from one, so index 0 of a single partition gives
    // .1.
    EXPECT_EQ(output_name("fw.bin", 1, 0), "fw.bin.1");
    // Eight partitions, one more than the fixed layout has, already get numbered names, and the
    // image's folder stays in front.
    EXPECT_EQ(output_name("../dl/fw.bin", 8, 7), "../dl/fw.bin.8");
    EXPECT_EQ(output_name("/abs/x", 477, 476), "/abs/x.477");
    EXPECT_EQ(output_name("x", 12, 9), "x.10");
}

TEST(partition, names_are_never_cut_short)
{
    // The result has to be 3002 characters long, so a fixed-size name buffer or a file system's
    // name limit must not shorten it.
    const std::string path(3000, 'p');
    EXPECT_EQ(output_name(path.c_str(), 2, 1), path + ".2");
}

// A command line names a partition by its number or its output name; a
// numbered output also without its folder.
TEST(partition, a_command_line_names_one_by_number_or_name)
{
    struct pick {
        const char* part;
        const char* image;
        std::uint32_t count;
        // The zero-based index, or empty where the text names no partition.
        std::optional<std::uint32_t> want;
    };
    // Leading zeros are accepted, so 007 is index 6; a sign, zero or a number above the count is
    // not. Fixed names match only with seven partitions, and numbered names only with another
    // count.
    const pick picks[] = {
        {"boot.img", "dl/fw.bin", 7, 1},  {"2", "dl/fw.bin", 7, 1},
        {"007", "fw.bin", 7, 6},          {"dl/fw.bin.3", "dl/fw.bin", 3, 2},
        {"fw.bin.3", "dl/fw.bin", 3, 2},  {"3", "dl/fw.bin", 3, 2},
        {"0", "fw.bin", 3, {}},           {"4", "fw.bin", 3, {}},
        {"-1", "fw.bin", 3, {}},          {"+1", "fw.bin", 3, {}},
        {"99999999999", "fw.bin", 3, {}}, {"boot.img", "fw.bin", 3, {}},
        {"fw.bin.1", "fw.bin", 7, {}},    {"", "fw.bin", 3, {}},
        {"1", "fw.bin", 0, {}},
    };
    for (const pick& p : picks)
        EXPECT_EQ(find_part(p.part, p.image, p.count), p.want) << p.part << " in " << p.image;
}

TEST(partition, a_shortfall_says_what_is_missing_and_by_how_much)
{
    // Index 1 starts at 1928 + 3000 = 4928 and index 2 is moved back to 3392, which gives index 1
    // a size of 3392 - 4928 = -1536. The image still ends at 7928, so index 2 grows to 4536 bytes.
    const image_builder img = image_builder::sized({3000, 2000, 1000}).with_offset(2, 1928 + 3000 - 1536);
    const image_header h = header_of(img);
    const off_t whole = static_cast<off_t>(img.build().size());
    EXPECT_EQ(shortfall(h, 0, whole, "a"), "");
    EXPECT_EQ(shortfall(h, 1, whole, "b"),
              "partition 2 (b) has a negative size, -1536 bytes: the next partition "
              "starts before it, and tarnifex writes it empty");
    EXPECT_EQ(shortfall(h, 2, whole - 1, "c"),
              "partition 3 (c) is cut short: the file holds 4535 of its 4536 bytes");
    EXPECT_EQ(
        shortfall(h, 2, 3000, "c"),
        "partition 3 (c) starts past the end of the file (at byte 3392 of 3000): tarnifex writes it empty");
    // Without a length, only a negative size is known to be missing.
    EXPECT_EQ(shortfall(h, 2, -1, "c"), "");
    EXPECT_NE(shortfall(h, 1, -1, "b"), "");
}

} // namespace
