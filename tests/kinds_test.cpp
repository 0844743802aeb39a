// kinds_test.cpp - a partition's kind from its leading bytes, the slots each belongs in, and
// boot image headers against their partitions
#include "boot_image.h"
#include "content_builder.h"
#include "image_builder.h"
#include "kinds.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The least of a FAT12 boot sector: a jump, the geometry fields and the type string. It ends in 55
// aa just as mbr_sector does, so identify can't tell the two apart by that signature.
bytes fat_head()
{
    bytes b(512, 0);
    b[0] = 0xeb;
    // With the zero before it, this is 0x0200 in little-endian order: 512 bytes per sector.
    b[11] = 0x00;
    b[12] = 0x02;
    b[13] = 4;
    b[14] = 1;
    b[16] = 2;
    // The type field is eight bytes padded with spaces; the literal's terminating NUL is left out.
    std::memcpy(b.data() + 54, "FAT12   ", 8);
    b[510] = 0x55;
    b[511] = 0xaa;
    return b;
}

TEST(kinds, leading_bytes_name_the_kind_and_nothing_uncertain)
{
    struct kind_case {
        const char* what;
        bytes head;
        kind_family family;
        std::string name;
    };
    sparse_builder sparse;
    sparse.raw(1, 1);
    // Byte 446 is the first table entry's boot flag, 0x00 or 0x80 in a DOS table. Changing it
    // alone leaves the 55 aa signature in place, so the case shows that the signature is not
    // enough.
    bytes mbr_like_code = mbr_sector();
    // Boot code in the table's place: flags that are no flags.
    mbr_like_code[446] = 0x12;
    bytes squash(64, 0);
    std::memcpy(squash.data(), "hsqs", 4);
    const std::vector<kind_case> cases = {
        {"boot image", boot_image_of(0, 100000, 3000), kind_family::boot_image, "an Android boot image"},
        {"sparse image", sparse.build(), kind_family::sparse_image, "an Android sparse image"},
        {"ext4", ext_head(0x4, 0x40), kind_family::file_system, "an ext4 file system"},
        {"ext3", ext_head(0x4, 0x2), kind_family::file_system, "an ext3 file system"},
        {"ext2", ext_head(0, 0x2), kind_family::file_system, "an ext2 file system"},
        {"squashfs", squash, kind_family::file_system, "a squashfs file system"},
        {"FAT", fat_head(), kind_family::fat, "a FAT file system"},
        {"MBR", mbr_sector(), kind_family::partition_table, "a DOS partition table"},
        {"boot code with a signature", mbr_like_code, kind_family::unknown, ""},
        {"zeros", bytes(4096, 0), kind_family::unknown, ""},
        {"data", pattern(4096, 7), kind_family::unknown, ""},
        {"a boot magic cut short", bytes{'A', 'N', 'D', 'R'}, kind_family::unknown, ""},
        {"nothing", {}, kind_family::unknown, ""},
    };
    for (const kind_case& c : cases) {
        // The size passed is the case's own, down to 0 for "nothing", where data() may be null:
        // identify must go by the size before it reads.
        const content_kind k = identify(c.head.data(), c.head.size());
        EXPECT_EQ(k.family, c.family) << c.what;
        EXPECT_EQ(k.name, c.name) << c.what;
    }
}

// Each string has one digit per slot, '1' where the kind is accepted: "0110000" is slots 1 and 2,
// boot.img and recovery.img. An unknown kind is accepted everywhere, so unrecognized bytes never
// count as misplaced.
TEST(kinds, each_slot_takes_its_own_kinds)
{
    using k = kind_family;
    // Slots from mbr-xboot.bin to vfat.bin.
    const std::vector<std::pair<k, std::string>> homes = {
        {k::unknown, "1111111"},      {k::partition_table, "1000000"}, {k::boot_image, "0110000"},
        {k::sparse_image, "0001110"}, {k::file_system, "0001110"},     {k::fat, "0001111"},
    };
    for (const auto& [family, slots] : homes)
        for (std::uint32_t i = 0; i < 7; i++)
            EXPECT_EQ(belongs_in(family, i), slots[i] == '1') << static_cast<int>(family) << " in " << i;
    // list_test.cpp expects the same wording inside its problem lines, so a change here changes
    // those too.
    EXPECT_EQ(home_of(k::boot_image), "boot.img or recovery.img");
    EXPECT_EQ(home_of(k::sparse_image), "system.img, userdata.img or cache.bin");
}

TEST(kinds, a_boot_header_is_read_and_laid_out_in_pages)
{
    // One object takes every read below, so a field left over from an earlier header would show,
    // as has_addresses would after version 0.
    boot_image b;
    bytes v0 = boot_image_of(0, 100000, 3000);
    ASSERT_TRUE(read_boot_image(v0.data(), v0.size(), b));
    EXPECT_EQ(b.page_size, 2048u);
    EXPECT_EQ(b.kernel_addr, 0x10008000u);
    EXPECT_EQ(b.name, "demo");
    EXPECT_EQ(b.cmdline, "console=ttyS0 quiet");
    // A header page, 49 of kernel, 2 of ramdisk.
    EXPECT_EQ(boot_misfit(b, std::int64_t{52} * 2048), "");
    // Whole pages count, padding included: the ramdisk's last byte ends at 50 * 2048 + 3000 =
    // 105400, yet 106495 bytes are still too few.
    EXPECT_EQ(boot_misfit(b, std::int64_t{52} * 2048 - 1),
              "its parts need 106496 bytes (the header, kernel 100000, "
              "ramdisk 3000, in 2048-byte pages), more than "
              "the partition's 106495");

    bytes v3 = boot_image_of(3, 100000, 3000);
    ASSERT_TRUE(read_boot_image(v3.data(), v3.size(), b));
    EXPECT_EQ(b.page_size, 4096u);
    EXPECT_FALSE(b.has_addresses);
    EXPECT_EQ(b.os_version, "11.0.0");
    EXPECT_EQ(b.os_patch_level, "2021-03");
    EXPECT_EQ(b.cmdline, "console=ttyS0");
    // In 4096-byte pages: one for the header, 25 for the kernel's 100000 bytes and one for the
    // ramdisk's 3000, so 27.
    EXPECT_EQ(boot_misfit(b, std::int64_t{27} * 4096), "");
    EXPECT_NE(boot_misfit(b, std::int64_t{27} * 4096 - 1), "");

    // Reading accepts the odd page size and boot_misfit rejects it. The 1 MiB partition has ample
    // room, so the complaint can't be about space.
    bytes odd = boot_image_of(1, 100000, 3000, 1000);
    ASSERT_TRUE(read_boot_image(odd.data(), odd.size(), b));
    EXPECT_EQ(boot_misfit(b, 1 << 20), "a page size of 1000 bytes, which mkbootimg never writes");
    // A version no mkbootimg writes can't be laid out: no judgement.
    bytes later = boot_image_of(9, 100000, 3000);
    ASSERT_TRUE(read_boot_image(later.data(), later.size(), b));
    EXPECT_EQ(boot_misfit(b, 1), "");
    // A header that is not whole fails the read itself, so boot_misfit has nothing to judge.
    EXPECT_FALSE(read_boot_image(v0.data(), 1000, b));
}

} // namespace
