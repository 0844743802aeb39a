// extract_test.cpp - naming the outputs
#include "extract.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(extract, standard_layout_has_fixed_names_in_the_current_folder)
{
    const char* want[] = {"mbr-xboot.bin", "boot.img",  "recovery.img", "system.img",
                          "userdata.img",  "cache.bin", "vfat.bin"};
    // The count of seven selects the fixed names, and the dl/ folder is dropped: index 0 gives
    // mbr-xboot.bin.
    for (std::uint32_t i = 0; i < 7; i++)
        EXPECT_EQ(output_name("dl/fw.bin", 7, i), want[i]);
}

TEST(extract, other_layouts_are_numbered_from_one_beside_the_image)
{
    // The index counts from zero and the suffix is unpadded, so index 9 of 12 gives x.10.
    EXPECT_EQ(output_name("fw.bin", 1, 0), "fw.bin.1");
    EXPECT_EQ(output_name("../dl/fw.bin", 8, 7), "../dl/fw.bin.8");
    EXPECT_EQ(output_name("/abs/x", 477, 476), "/abs/x.477");
    EXPECT_EQ(output_name("x", 12, 9), "x.10");
}

TEST(extract, names_are_never_cut_short)
{
    // A fixed buffer under 3003 bytes would lose the suffix here.
    const std::string path(3000, 'p');
    EXPECT_EQ(output_name(path.c_str(), 2, 1), path + ".2");
}

} // namespace
