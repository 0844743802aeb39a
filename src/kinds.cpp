// kinds.cpp - telling a partition's kind by its leading bytes
#include "kinds.h"

#include "io.h"
#include "le.h"
#include "sparse_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool at(const unsigned char* head, std::size_t n, std::size_t pos, const char* text)
{
    const std::size_t len = std::strlen(text);
    return pos + len <= n && std::memcmp(head + pos, text, len) == 0;
}

bool power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// The ext2/3/4 superblock at 1 KiB: its magic, a block size of 1 to 64 KiB,
// and the features that tell the three apart.
content_kind ext(const unsigned char* sb)
{
    if (le16(sb + 0x38) != 0xef53 || le32(sb + 0x18) > 6 || le32(sb) == 0)
        return {};
    const std::uint32_t compat = le32(sb + 0x5c);
    const std::uint32_t incompat = le32(sb + 0x60);
    // Extents, 64-bit block numbers or flexible groups are ext4's; a
    // journal alone is ext3's.
    if (incompat & (0x40 | 0x80 | 0x200))
        return {kind_family::file_system, "an ext4 file system"};
    if (compat & 0x4)
        return {kind_family::file_system, "an ext3 file system"};
    return {kind_family::file_system, "an ext2 file system"};
}

// A FAT boot sector: the signature, a BIOS parameter block whose numbers
// make sense, and the type string FAT12, FAT16 or FAT32 put where it goes.
bool fat(const unsigned char* b, std::size_t n)
{
    if (n < 512 || b[510] != 0x55 || b[511] != 0xaa)
        return false;
    const unsigned sector = le16(b + 11);
    const bool sizes = (sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) &&
                       power_of_two(b[13]) && le16(b + 14) >= 1 && (b[16] == 1 || b[16] == 2);
    return sizes && (at(b, n, 54, "FAT1") || at(b, n, 54, "FAT ") || at(b, n, 82, "FAT32"));
}

// A master boot record: the signature, four entries whose boot flags are
// flags, and at least one partition with a type and a size.
bool mbr(const unsigned char* b, std::size_t n)
{
    if (n < 512 || b[510] != 0x55 || b[511] != 0xaa)
        return false;
    bool any = false;
    for (std::size_t e = 446; e < 510; e += 16) {
        if (b[e] != 0 && b[e] != 0x80)
            return false;
        any = any || (b[e + 4] != 0 && le32(b + e + 12) != 0);
    }
    return any;
}

} // namespace

content_kind identify(const unsigned char* head, std::size_t n)
{
    if (n >= sparse_header_min && le32(head) == sparse_magic && le16(head + 4) == sparse_major_version)
        return {kind_family::sparse_image, "an Android sparse image"};
    if (at(head, n, 0, "ANDROID!"))
        return {kind_family::boot_image, "an Android boot image"};
    if (n >= 1024 + 0x68) {
        content_kind e = ext(head + 1024);
        if (e.family != kind_family::unknown)
            return e;
        if (le32(head + 1024) == 0xe0f5e1e2)
            return {kind_family::file_system, "an EROFS file system"};
        if (le32(head + 1024) == 0xf2f52010)
            return {kind_family::file_system, "an F2FS file system"};
    }
    if (at(head, n, 0, "hsqs"))
        return {kind_family::file_system, "a squashfs file system"};
    if (n >= 4 && le32(head) == 0x28cd3d45)
        return {kind_family::file_system, "a cramfs file system"};
    if (at(head, n, 0, "UBI#"))
        return {kind_family::file_system, "a UBI image"};
    if (fat(head, n))
        return {kind_family::fat, "a FAT file system"};
    if (at(head, n, 512, "EFI PART"))
        return {kind_family::partition_table, "a GPT partition table"};
    if (mbr(head, n))
        return {kind_family::partition_table, "a DOS partition table"};
    return {};
}

content_kind identify_at(int fd, std::int64_t start, std::int64_t size)
{
    std::vector<unsigned char> head(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, kind_bytes)));
    const ssize_t got = pread_full(fd, head.data(), head.size(), start);
    return got > 0 ? identify(head.data(), static_cast<std::size_t>(got)) : content_kind{};
}
