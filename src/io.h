// io.h - whole reads and writes, and standard descriptors never missing
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

/// Reads up to len bytes, asking again after a short read: fewer only where the
/// input ends. -1 on a failure, with errno set.
ssize_t read_full(int fd, void* buf, std::size_t len);

/// The same at an offset, with pread: the file position stays.
ssize_t pread_full(int fd, void* buf, std::size_t len, off_t at);

/// Writes all len bytes, continuing after a short write, and waiting where
/// the descriptor is non-blocking and full (a pipe its reader set so). False
/// on a failure, with errno set.
bool write_full(int fd, const void* buf, std::size_t len);

/// Writes all len bytes at an offset, with pwrite. False on a failure, with
/// errno set.
bool pwrite_full(int fd, const void* buf, std::size_t len, off_t at);

/// The columns of the terminal fd is, as the terminal says; 0 where fd is
/// no terminal or one that states no size.
unsigned terminal_columns(int fd);

/// Asks the allocator to map buffers of `bytes` or more on their own, and to
/// give them back as soon as they are freed, rather than keep them in an
/// arena per thread.
void map_large_buffers(std::size_t bytes);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
/// file the command opens takes its number; ends the process with status 1,
/// silently, where that can't be done. Returns whether standard output was
/// among them, which a command whose result is its standard output refuses.
bool fill_standard_descriptors();
