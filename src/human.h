// human.h - sizes as people read them, as lsblk gives them
#pragma once

#include <cstdint>
#include <string>

/// 512B, 6K, 209.1K, 1.5G, 8E: in the largest unit (of 1024) that keeps the
/// figure below 1024, to a tenth where it has one, rounded to the nearest.
/// Right for every 64-bit size, negative ones with a "-".
std::string human_size(std::int64_t n);
