// io.h - whole reads and writes, what a write reaches, and standard descriptors never missing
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

/// The fields of the last line of /proc/self/mountinfo whose field k equals
/// `value` (the root and the mount point, 3 and 4, unescaped first): mount
/// id, parent id, device, root, mount point, its options, optional fields,
/// "-", type, source, super options. Empty where none does.
std::vector<std::string> mount_info(std::size_t k, const std::string& value);

/// Whether two stat results are of the same file (device and inode): a name
/// that must not be removed because it is the image's.
bool same_file(const struct stat& a, const struct stat& b);

/// Whether writing to one open file can change the bytes of the other: the
/// same file (by any hard link); block devices of the same disk (through any
/// node, or one a partition of the other); a loop device and the file or
/// device behind it, down a chain of loops; a stacked device (device-mapper,
/// md) and those it is made of; a file on an overlay and the same file in the
/// overlay's upper and lower folders, where the system shows them. An output
/// or standard output must never be the image.
bool same_storage(int a, int b);

/// Which standard stream writes into fd's storage, as same_storage judges it:
/// 2 for standard error, asked first, since then no message may be written at
/// all; else 1 for standard output; 0 for neither.
int stream_into(int fd);

/// Ends the run with `status` where a standard stream writes into fd's
/// storage (what a command reads, such as its image): with `said` written
/// as it stands to standard error where that is standard output, and
/// silently where it is standard error, where any word would land in it.
void refuse_streams_into(int fd, const std::string& said, int status);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
/// file the command opens takes its number; ends the process with status 1,
/// silently, where that can't be done. Returns whether standard output was
/// among them, which a command whose result is its standard output refuses.
bool fill_standard_descriptors();
