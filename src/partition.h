// partition.h - a partition as the commands name it: its output name, how a command line
// picks one, and what the image holds of it against what its header declares
#pragma once

#include "image_header.h"
#include "kinds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

/// Where a partition's bytes lie: `held` bytes of the image fd from `start`
/// on, the bytes the image holds of it. A reader of what it holds (a sparse
/// table, a boot image) reads nothing outside them.
struct part_bytes {
    int fd;
    std::int64_t start;
    std::int64_t held;
};

/// Partition i (below part_count) of the image open as fd, of the given length.
part_bytes bytes_of(int fd, const image_header& h, std::uint32_t i, off_t length);

/// The output name of partition i: a fixed name in the current directory for
/// the standard layout, otherwise the image path followed by ".<i+1>".
std::string output_name(const char* image_path, std::uint32_t count, std::uint32_t i);

/// The file name of a path: what follows its last "/", the whole path where
/// it has none.
std::string file_name_of(const std::string& path);

/// The slot (from 0) of the standard layout whose output name is `file_name`;
/// none for any other name.
std::optional<std::uint32_t> standard_slot(const std::string& file_name);

/// Whether content of a family belongs in slot i (from 0) of the standard
/// layout: a partition table or loader first, boot images in boot.img and
/// recovery.img, file systems or sparse images of them in system.img,
/// userdata.img and cache.bin, FAT in vfat.bin. An unknown kind belongs
/// anywhere.
bool belongs_in(kind_family family, std::uint32_t slot);

/// Where a kind belongs, by the slots' names: "boot.img or recovery.img".
std::string home_of(kind_family family);

/// What is out of place in slot i of an image of count partitions that
/// holds `kind`, the rule the listing and the packer both apply: "holds an
/// Android sparse image, which belongs in system.img, userdata.img or
/// cache.bin". Empty where it belongs there, and in any numbered layout.
std::string misplaced(const content_kind& kind, std::uint32_t count, std::uint32_t slot);

/// The partition (from 0) that `part` names in an image at image_path with
/// count partitions: its number from 1, its output name, or that name without
/// its folder ("fw.bin.3" for "dl/fw.bin.3"). None where it names none.
std::optional<std::uint32_t> find_part(const std::string& part, const char* image_path, std::uint32_t count);

/// Why `asked` names no partition of an image at image_path with count
/// partitions, and which it has: "no partition 9 in fw.bin: its partitions
/// are 1 to 3, or by name fw.bin.1 to fw.bin.3".
std::string missing_part(const std::string& asked, const std::string& image_path, std::uint32_t count);

/// "1 byte", "-1536 bytes": an amount as messages give it.
std::string byte_count(std::int64_t n);

/// "partition 3 (recovery.img)": how messages name partition i.
std::string part_title(std::uint32_t i, const std::string& name);

/// What is missing of partition i in an image of the given length, as one
/// sentence that starts with its title: a negative size, a start past the end
/// of the file, or a cut; and so what tarnifex writes for it. Empty where the
/// image holds all of it, or has no length to tell.
std::string shortfall(const image_header& h, std::uint32_t i, off_t length, const std::string& name);

/// What is wrong with the image as a whole, as one sentence: its length
/// against its header's total size (shorter, longer, 4 GiB or more, none).
/// Empty where they agree.
std::string size_problem(const image_header& h, off_t length);

/// What is wrong with partition i, one sentence each: it starts inside the
/// header and holds bytes there, then its shortfall.
std::vector<std::string> part_problems(const image_header& h, std::uint32_t i, off_t length,
                                       const std::string& name);

/// Whether the bytes the file holds of partition i lie partly inside the
/// header or another partition's: writing them would change more than that
/// partition.
bool shares_bytes(const image_header& h, std::uint32_t i, off_t length);

/// Whether partition i may be written in place (the mount's -w): the image
/// holds all of it, it has bytes, and they are its own alone.
bool writable_in_place(const image_header& h, std::uint32_t i, off_t length);

/// Every problem of an image that tarnifex takes apart whole when it has
/// none: its size, then each partition's in table order.
std::vector<std::string> image_problems(const image_header& h, off_t length, const char* image_path);
