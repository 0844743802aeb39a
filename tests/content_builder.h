// content_builder.h - crafted contents of the kinds a partition may hold, for the tests
#pragma once

#include "image_builder.h"

#include <cstdint>
#include <cstring>

inline void put32_at(bytes& b, std::size_t at, std::uint32_t v)
{
    for (std::size_t k = 0; k < 4; k++)
        b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

/// An Android boot image of the given header version, with a kernel and a
/// ramdisk of the sizes given (zeros), a DTB of 100 bytes from version 2,
/// laid out in pages as mkbootimg lays them out (4096 bytes from version 3
/// on); its command line "console=ttyS0", " quiet" appended up to version 2,
/// Android 11.0.0 of March 2021.
inline bytes boot_image_of(std::uint32_t version, std::uint32_t kernel = 3000, std::uint32_t ramdisk = 100,
                           std::uint32_t page = 2048)
{
    const std::uint32_t p = version >= 3 ? 4096 : page;
    const auto pages = [&](std::uint32_t n) { return (std::size_t{n} + p - 1) / p; };
    const std::size_t dtb = version == 2 ? 100 : 0;
    bytes b((1 + pages(kernel) + pages(ramdisk) + pages(static_cast<std::uint32_t>(dtb))) * p, 0);
    std::memcpy(b.data(), "ANDROID!", 8);
    put32_at(b, 8, kernel);
    put32_at(b, 40, version);
    const std::uint32_t os = (11u << 25) | (21u << 4) | 3u;
    if (version >= 3) {
        put32_at(b, 12, ramdisk);
        put32_at(b, 16, os);
        std::memcpy(b.data() + 44, "console=ttyS0", 13);
        return b;
    }
    put32_at(b, 12, 0x10008000);
    put32_at(b, 16, ramdisk);
    put32_at(b, 20, 0x11000000);
    put32_at(b, 28, 0x10f00000);
    put32_at(b, 32, 0x10000100);
    put32_at(b, 36, page);
    put32_at(b, 44, os);
    std::memcpy(b.data() + 48, "demo", 4);
    std::memcpy(b.data() + 64, "console=ttyS0", 13);
    std::memcpy(b.data() + 608, " quiet", 6);
    if (version == 2) {
        put32_at(b, 1648, 100);
        // A DTB address above 4 GiB: the field is 64 bits wide.
        put32_at(b, 1652, 0x01f00000);
        put32_at(b, 1656, 1);
    }
    return b;
}

/// The first bytes of an ext2/3/4 file system: a superblock at 1 KiB of 4 KiB
/// blocks with these features (extents, 0x40 incompatible, make it ext4; a
/// journal, 0x4 compatible, ext3).
inline bytes ext_head(std::uint32_t compat = 0x4, std::uint32_t incompat = 0x40)
{
    bytes b(4096, 0);
    put32_at(b, 1024, 128);
    put32_at(b, 1024 + 0x18, 2);
    b[1024 + 0x38] = 0x53;
    b[1024 + 0x39] = 0xef;
    put32_at(b, 1024 + 0x5c, compat);
    put32_at(b, 1024 + 0x60, incompat);
    return b;
}
