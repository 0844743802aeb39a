// human.cpp - sizes as people read them
#include "human.h"

#include <cstddef>

std::string human_size(std::int64_t n)
{
    // The magnitude unsigned, so that the most negative size has one too.
    const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::string sign = n < 0 ? "-" : "";
    constexpr const char units[] = "BKMGTPE";
    if (m < 1024)
        return sign + std::to_string(m) + "B";
    // In tenths of a KiB, rounded to the nearest; split so that no product
    // comes near 2^64 (a sparse image may state 9.2e18 bytes).
    std::uint64_t tenths = m / 1024 * 10 + (m % 1024 * 10 + 512) / 1024;
    std::size_t unit = 1;
    for (; tenths >= 1024 * 10 - 5 && unit + 1 < sizeof units - 1; unit++)
        tenths = (tenths + 512) / 1024;
    const std::string whole = std::to_string(tenths / 10);
    return sign + (tenths % 10 ? whole + "." + std::to_string(tenths % 10) : whole) + units[unit];
}
