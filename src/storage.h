// storage.h - whether two descriptors reach the same storage, and what the kernel's mounts and file systems
// say of a file
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>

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

/// The kernel's own file systems make a file's text up as it is read, and
/// state no size for it (procfs says 0) or one that says nothing of it
/// (sysfs says 4096): the name of the one fd's file is on, or null.
const char* sizeless_file_system(int fd);

/// Whether a folder is a mount point: another mount than its parent's.
bool is_mount_point(const std::string& dir);
