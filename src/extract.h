// extract.h - writing every partition of the image to a file of its own
#pragma once

#include "image_header.h"

/// Writes partitions 0 to part_count - 1 in table order, each to its own file,
/// which has its name only once whole. Returns only when every output has it.
void extract_partitions(int fd, const char* image_path, const image_header& h);
