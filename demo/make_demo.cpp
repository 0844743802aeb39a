// make_demo.cpp - writes the small demo image shipped in demo/, from the file
// systems that make_demo.sh makes
//   make_demo OUT SYSTEM_IMG VFAT_BIN
#include "image_builder.h"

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
    // The standard seven partitions: a partition table, an ext4 and a FAT file
    // system a newcomer can look inside, and readable text for the rest.
    image_builder b;
    // clang-format off
    b.parts = {
        mbr_sector(),
        text_part("demo kernel and ramdisk\n", 6144),
        text_part("demo recovery image\n", 4396),
        file(argv[2]),
        text_part("demo user data\n", 3072),
        text_part("demo cache\n", 1500),
        file(argv[3]),
    };
    // clang-format on
    b.write(argv[1]);
    return 0;
}
