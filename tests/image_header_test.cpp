// image_header_test.cpp - decoding the header and the extent rule
#include "image_header.h"

#include "header_of.h"

#include <gtest/gtest.h>

namespace {

TEST(image_header, decodes_little_endian_fields)
{
    // The offset's four bytes all differ, so a decoder that swaps bytes can't pass, and its top
    // bit is set, so sign extension would show. Both values are written over what the builder laid
    // out; partition 1 still starts right after partition 0's 512 bytes.
    const image_header h =
        header_of(image_builder::standard().with_offset(2, 0x80402010u).with_total(0xFFFFFFFEu));
    EXPECT_EQ(part_count(h), 7u);
    EXPECT_EQ(total_size(h), 0xFFFFFFFEu);
    EXPECT_EQ(part_offset(h, 0), 1928u);
    EXPECT_EQ(part_offset(h, 1), 1928u + 512);
    EXPECT_EQ(part_offset(h, 2), 0x80402010u);
}

// Start and size are signed 64-bit, since an offset may take all 32 bits and a size may be
// negative.
struct extent_case {
    const char* name;
    std::vector<std::uint32_t> offsets;
    std::uint32_t total;
    std::uint32_t index;
    std::int64_t start, size;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const extent_case& c, std::ostream* os) { *os << c.name; }

class extents : public testing::TestWithParam<extent_case> {};

TEST_P(extents, follow_from_the_table)
{
    const extent_case& c = GetParam();
    image_builder b;
    // The builder has no partitions of its own, so the count must be stated or it would be written
    // as 0. Offsets and total point at bytes that don't exist, which is fine because header_of
    // copies the header alone.
    b.with_count(static_cast<std::uint32_t>(c.offsets.size())).with_total(c.total);
    for (std::uint32_t i = 0; i < c.offsets.size(); i++)
        b.with_offset(i, c.offsets[i]);
    const extent e = part_extent(header_of(b), c.index);
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.size, c.size);
}

// A size is the next offset, or the total for the last partition, minus the start: 3464 - 5000 =
// -1536 for "descending". The LL suffixes matter: without them -0xFFFFFFFF is unsigned arithmetic
// and gives 1.
INSTANTIATE_TEST_SUITE_P(
    rule, extents,
    testing::Values(extent_case{"middle", {2000, 3000, 7000}, 9000, 1, 3000, 4000},
                    // The last one ends at total_size, whatever the file's real length.
                    extent_case{"last_ends_at_total", {2000, 3000}, 5000000, 1, 3000, 4997000},
                    extent_case{"descending", {2000, 5000, 3464}, 9000, 1, 5000, -1536},
                    extent_case{"empty", {2000, 2000}, 2000, 0, 2000, 0},
                    // Values past 2 GiB are unsigned, and their differences signed 64-bit.
                    extent_case{
                        "past_2_gib", {0x80000000u, 0xFFFFFFF0u}, 0xFFFFFFFFu, 0, 0x80000000, 0x7FFFFFF0},
                    extent_case{"down_from_4_gib", {0xFFFFFFFFu, 16}, 100, 0, 0xFFFFFFFF, -0xFFFFFFEFLL},
                    extent_case{"start_past_total", {0xFFFFFFFFu}, 0, 0, 0xFFFFFFFF, -0xFFFFFFFFLL}),
    [](const testing::TestParamInfo<extent_case>& i) { return std::string(i.param.name); });

TEST(image_header, a_full_table_ends_its_last_partition_at_total_size)
{
    image_builder b;
    // Index 476 is the table's last entry. A 478th would lie at 20 + 4 * 477 = 1928, just past the
    // header, so the size must come from the total: 6000 - 5000 = 1000.
    b.with_count(table_capacity).with_offset(475, 1000).with_offset(476, 5000).with_total(6000);
    const image_header h = header_of(b);
    EXPECT_EQ(part_extent(h, 475).size, 4000);
    EXPECT_EQ(part_extent(h, 476).size, 1000);
}

// What the packer keeps of an original outside its partitions: the bytes
// between the header and the first partition, and those past the total size.
TEST(image_header, bytes_outside_the_partitions)
{
    // Neither range may have a negative size or begin inside the 1928-byte header. With an offset
    // of 4000 in a file of 3000 bytes, the gap stops at the file's end: 3000 - 1928 = 1072.
    // Without partitions it runs to the total: 2000 - 1928 = 72.
    const struct {
        const char* what;
        std::vector<std::uint32_t> offsets;
        std::uint32_t total;
        off_t length;
        extent before, after;
    } cases[] = {
        {"none", {1928, 3000}, 5000, 5000, {1928, 0}, {5000, 0}},
        {"a gap, and a signature after", {2500}, 5000, 5300, {1928, 572}, {5000, 300}},
        {"a gap cut by a short file", {4000}, 5000, 3000, {1928, 1072}, {5000, 0}},
        {"no partitions, bytes after", {}, 2000, 2600, {1928, 72}, {2000, 600}},
        {"a total inside the header", {}, 100, 3000, {1928, 0}, {1928, 1072}},
    };
    for (const auto& c : cases) {
        image_builder b;
        b.with_count(static_cast<std::uint32_t>(c.offsets.size())).with_total(c.total);
        for (std::uint32_t i = 0; i < c.offsets.size(); i++)
            b.with_offset(i, c.offsets[i]);
        // The header doesn't know the real file length, so each case passes its own and no file of
        // that size is needed.
        const image_header h = header_of(b);
        EXPECT_EQ(before_parts(h, c.length).start, c.before.start) << c.what;
        EXPECT_EQ(before_parts(h, c.length).size, c.before.size) << c.what;
        EXPECT_EQ(after_parts(h, c.length).start, c.after.start) << c.what;
        EXPECT_EQ(after_parts(h, c.length).size, c.after.size) << c.what;
    }
}

} // namespace
