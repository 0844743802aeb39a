// extract.h - writing every partition of the image to a file of its own
#pragma once

#include "image_header.h"

#include <cstdint>
#include <string>

/// The output name of partition i: a fixed name in the current directory for
/// the standard layout, otherwise the image path followed by ".<i+1>".
std::string output_name(const char* image_path, std::uint32_t count, std::uint32_t i);

/// Writes partitions 0 to part_count - 1 in table order, each to its own file.
/// Returns only when every output has been written and closed.
void extract_partitions(int fd, const char* image_path, const image_header& h);
