// io.h - whole reads and writes, and standard descriptors that are never missing
#pragma once

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

/// Reads up to len bytes, asking again after a short read: fewer only where the
/// input ends. -1 on a failure, with errno set.
ssize_t read_full(int fd, void* buf, std::size_t len);

/// Writes all len bytes, continuing after a short write. False on a failure,
/// with errno set.
bool write_full(int fd, const void* buf, std::size_t len);

/// Whether two stat results are of the same file (device and inode), as an
/// output or standard output must never be the image.
bool same_file(const struct stat& a, const struct stat& b);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
/// file the command opens takes its number; ends the process with status 1,
/// silently, where that can't be done.
void fill_standard_descriptors();
