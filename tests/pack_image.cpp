// pack_image.cpp - packs files into an image, one partition each, in the order given
//   pack_image OUT FILE...
#include "image_builder.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: pack_image OUT FILE...\n", stderr);
        return 1;
    }
    image_builder b;
    for (int i = 2; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::perror(argv[i]);
            return 1;
        }
        b.parts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    b.write(argv[1]);
    return 0;
}
