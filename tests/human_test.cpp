// human_test.cpp - sizes in human units, up to the largest a sparse header can state
#include "human.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(human_size, rounds_to_a_tenth_in_the_largest_unit_below_1024)
{
    const struct {
        std::int64_t n;
        const char* shown;
    } sizes[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1K"},
        {1536, "1.5K"},
        {6144, "6K"},
        {214118, "209.1K"},
        // Just below 1024K rounds up to it, and so shows as 1M.
        {1024 * 1024 - 52, "1M"},
        {1610612736, "1.5G"},
        {-1536, "-1.5K"},
        // 0xffffffff blocks of 0x7fffffff bytes, the most a sparse header states.
        {9223372030412324865, "8E"},
        {4611686018427387904, "4E"},
        {std::numeric_limits<std::int64_t>::max(), "8E"},
        {std::numeric_limits<std::int64_t>::min(), "-8E"},
        {std::int64_t{1} << 50, "1P"},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(human_size(s.n), s.shown) << s.n;
}

} // namespace
