// compare_test.cpp - the comparison's core: two views' bytes counted against a comparison made here,
// holes on both sides passed over unread, a side that fails named, image files' own holes
#include "compare.h"
#include "image_builder.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A view of bytes in memory whose data lies in the ranges given, holes
// elsewhere; it keeps every range it was asked to read, and may fail a read
// that reaches `fail_at`.
class recorded_view : public view {
  public:
    recorded_view(bytes b, std::vector<std::pair<std::int64_t, std::int64_t>> data)
        : view({-1, 0, 0}), content(std::move(b)), runs(std::move(data))
    {
    }

    std::int64_t size() const override { return static_cast<std::int64_t>(content.size()); }
    std::int64_t allocated() const override { return size(); }
    std::int64_t read(char* buf, std::int64_t len, std::int64_t at) const override
    {
        reads.emplace_back(at, at + len);
        if (fail_at >= 0 && at + len > fail_at) {
            errno = EIO;
            return -1;
        }
        const std::int64_t n = std::min(len, size() - at);
        std::memcpy(buf, content.data() + at, static_cast<std::size_t>(n));
        return short_by > 0 ? n - short_by : n;
    }
    std::int64_t seek(std::int64_t at, bool hole) const override
    {
        for (const auto& [from, to] : runs) {
            if (!hole && to > at)
                return std::max(from, at);
            if (hole && from <= at && at < to)
                return to;
        }
        if (hole)
            return at < size() ? at : size();
        errno = ENXIO;
        return -1;
    }
    std::int64_t in_image(std::int64_t /*at*/, std::int64_t& where) const override
    {
        where = 0;
        return 0;
    }

    bytes content;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    std::int64_t fail_at = -1;
    std::int64_t short_by = 0;
};

// The counts, made byte by byte.
difference compare_by_hand(const bytes& a, const bytes& b)
{
    difference d;
    bool in = false;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); k++) {
        const bool apart = a[k] != b[k];
        if (apart) {
            d.differing++;
            d.ranges += !in;
            if (d.first < 0)
                d.first = static_cast<std::int64_t>(k);
            d.last = static_cast<std::int64_t>(k);
        }
        in = apart;
    }
    return d;
}

void expect_same_counts(const difference& got, const difference& want)
{
    EXPECT_EQ(got.failed, difference::failure::none);
    EXPECT_EQ(got.differing, want.differing);
    EXPECT_EQ(got.ranges, want.ranges);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.last, want.last);
}

// Two views of 16 MiB with a little data each, in places that overlap in
// part: the counts are those of the bytes, and no read touches a range that
// is a hole on both sides.
TEST(compare, holes_on_both_sides_are_equal_unread)
{
    const std::int64_t size = 16 * mib;
    const std::vector<std::pair<std::int64_t, std::int64_t>> runs_a = {{0, 4096},
                                                                       {12 * mib, 12 * mib + 8192}};
    const std::vector<std::pair<std::int64_t, std::int64_t>> runs_b = {{0, 4096},
                                                                       {12 * mib + 4096, 13 * mib}};
    bytes a(static_cast<std::size_t>(size));
    bytes b(static_cast<std::size_t>(size));
    for (const auto& [from, to] : runs_a)
        for (std::int64_t k = from; k < to; k++)
            a[static_cast<std::size_t>(k)] = static_cast<unsigned char>(k * 7 + 1);
    for (const auto& [from, to] : runs_b)
        for (std::int64_t k = from; k < to; k++)
            b[static_cast<std::size_t>(k)] = static_cast<unsigned char>(k * 7 + 1);
    b[100] ^= 1;
    const recorded_view va(a, runs_a);
    const recorded_view vb(b, runs_b);
    expect_same_counts(compare_views(va, vb), compare_by_hand(a, b));
    const auto in_some_run = [&](std::int64_t from, std::int64_t to) {
        for (const auto& runs : {runs_a, runs_b})
            for (const auto& [start, end] : runs)
                if (from >= start && to <= end)
                    return true;
        return false;
    };
    std::int64_t read = 0;
    for (const auto& [from, to] : va.reads) {
        EXPECT_TRUE(in_some_run(from, to)) << from << " to " << to;
        read += to - from;
    }
    for (const auto& [from, to] : vb.reads)
        EXPECT_TRUE(in_some_run(from, to)) << from << " to " << to;
    EXPECT_LE(read, 2 * mib);
}

// Data against a hole is data against zeros, and a range that runs on
// across pieces of 1 MiB is one range.
TEST(compare, a_hole_against_data_reads_as_zeros)
{
    const std::size_t size = 3 * mib + 5;
    bytes zeros(size);
    bytes data(size);
    for (std::size_t k = mib - 3; k < mib + 3; k++)
        data[k] = 0xff;
    data[size - 1] = 1;
    const recorded_view all_hole(zeros, {});
    const recorded_view all_data(data, {{0, static_cast<std::int64_t>(size)}});
    const difference want = compare_by_hand(zeros, data);
    ASSERT_EQ(want.ranges, 2);
    expect_same_counts(compare_views(all_hole, all_data), want);
    expect_same_counts(compare_views(all_data, all_hole), want);
    // Of two lengths, the one they share.
    bytes longer = data;
    longer.resize(size + 4096, 0x33);
    const recorded_view more(longer, {{0, static_cast<std::int64_t>(longer.size())}});
    expect_same_counts(compare_views(all_hole, more), want);
}

// A read that fails, or falls short of what the view said it has, names
// its side and stops the comparison there.
TEST(compare, a_side_that_cannot_be_read_is_named)
{
    const bytes b = pattern(2 * mib, 3);
    const std::vector<std::pair<std::int64_t, std::int64_t>> all = {{0, 2 * mib}};
    recorded_view failing(b, all);
    failing.fail_at = mib + 10;
    const recorded_view fine(b, all);
    difference d = compare_views(fine, failing);
    EXPECT_EQ(d.failed, difference::failure::b);
    EXPECT_EQ(d.err, EIO);
    recorded_view short_one(b, all);
    short_one.short_by = 1;
    d = compare_views(short_one, fine);
    EXPECT_EQ(d.failed, difference::failure::a);
    EXPECT_EQ(d.err, EIO);
}

// Partitions read from files with holes of their own, and at offsets of
// their images: the counts are those of the bytes.
TEST(compare, partitions_of_files_with_holes)
{
    sandbox box;
    const std::int64_t size = 200 * mib;
    const auto file_with = [&](const std::string& name,
                               const std::vector<std::pair<std::int64_t, bytes>>& at) {
        const int fd = open((box.dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_EQ(ftruncate(fd, size), 0);
        for (const auto& [where, b] : at)
            EXPECT_EQ(pwrite(fd, b.data(), b.size(), where), static_cast<ssize_t>(b.size()));
        return fd;
    };
    const int a = file_with("a", {{1000, pattern(5000, 1)}, {150 * mib, pattern(100, 2)}});
    const int b = file_with("b", {{1000, pattern(5000, 1)}, {150 * mib + 50, pattern(100, 2)}});
    // The expected counts over the two regions of data, holes being zeros.
    bytes ra(150, 0);
    bytes rb(150, 0);
    const bytes p = pattern(100, 2);
    std::copy(p.begin(), p.end(), ra.begin());
    std::copy(p.begin(), p.end(), rb.begin() + 50);
    difference want = compare_by_hand(ra, rb);
    want.first += 150 * mib - 10;
    want.last += 150 * mib - 10;
    expect_same_counts(compare_parts({a, 10, size - 10}, {b, 10, size - 10}), want);
    close(a);
    close(b);
}

} // namespace
