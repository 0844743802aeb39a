// make_demo.cpp - writes the small demo image shipped in demo/, from the file
// systems that make_demo.sh makes
//   make_demo OUT SYSTEM_IMG VFAT_BIN
#include "image_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bytes text_part(const std::string& s, std::size_t size)
{
    bytes b(size, 0);
    for (std::size_t i = 0; i < size; i++)
        b[i] = static_cast<unsigned char>(s[i % s.size()]);
    return b;
}

void put_u32(bytes& b, std::size_t at, std::uint32_t v)
{
    for (std::size_t k = 0; k < 4; k++)
        b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

// An Android boot image (header version 0, pages of 2 KiB): the header, then
// the kernel and the ramdisk, each from the start of a page. The demo's
// kernel and ramdisk are text that says what they stand for.
bytes boot_image(const std::string& kernel, const std::string& ramdisk, const std::string& cmdline)
{
    constexpr std::size_t page = 2048;
    const auto pages = [&](std::size_t n) { return (n + page - 1) / page * page; };
    bytes b(page + pages(kernel.size()) + pages(ramdisk.size()), 0);
    const std::string magic = "ANDROID!";
    std::copy(magic.begin(), magic.end(), b.begin());
    put_u32(b, 8, static_cast<std::uint32_t>(kernel.size()));
    put_u32(b, 12, 0x10008000);
    put_u32(b, 16, static_cast<std::uint32_t>(ramdisk.size()));
    put_u32(b, 20, 0x11000000);
    put_u32(b, 28, 0x10f00000);
    put_u32(b, 32, 0x10000100);
    put_u32(b, 36, page);
    const std::string name = "demo";
    std::copy(name.begin(), name.end(), b.begin() + 48);
    std::copy(cmdline.begin(), cmdline.end(), b.begin() + 64);
    std::copy(kernel.begin(), kernel.end(), b.begin() + page);
    std::copy(ramdisk.begin(), ramdisk.end(),
              b.begin() + static_cast<std::ptrdiff_t>(page + pages(kernel.size())));
    return b;
}

bytes file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: make_demo OUT SYSTEM_IMG VFAT_BIN\n", stderr);
        return 1;
    }
    // The standard seven partitions: a partition table, boot and recovery
    // images, an ext4 and a FAT file system a newcomer can look inside, and
    // readable text for the rest.
    image_builder b;
    // clang-format off
    b.parts = {
        mbr_sector(),
        boot_image("demo kernel\n", "demo ramdisk\n", "console=ttyS0,115200 quiet"),
        boot_image("demo recovery kernel\n", "demo recovery ramdisk\n", "console=ttyS0,115200 recovery"),
        file(argv[2]),
        text_part("demo user data\n", 3072),
        text_part("demo cache\n", 1500),
        file(argv[3]),
    };
    // clang-format on
    b.write(argv[1]);
    return 0;
}
