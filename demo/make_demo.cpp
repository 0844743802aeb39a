// make_demo.cpp - writes the small synthetic demo image shipped in demo/
#include "image_builder.h"

#include <cstdio>
#include <string>

namespace {

bytes text_part(const std::string& s, std::size_t size)
{
    bytes b(size, 0);
    for (std::size_t i = 0; i < size; i++)
        b[i] = static_cast<unsigned char>(s[i % s.size()]);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_demo OUT\n", stderr);
        return 1;
    }
    // Seven small partitions with readable content, so a newcomer can look
    // inside the outputs.
    image_builder b;
    // clang-format off
    b.parts = {
        text_part("demo boot sector\n", 512),
        text_part("demo kernel and ramdisk\n", 6144),
        text_part("demo recovery image\n", 4396),
        text_part("demo system partition\n", 24576),
        text_part("demo user data\n", 3072),
        text_part("demo cache\n", 1500),
        text_part("demo fat volume\n", 8192),
    };
    // clang-format on
    b.write(argv[1]);
    return 0;
}
