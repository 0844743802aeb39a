// main.cpp - tarnifex: take a firmware image apart into its partitions
#include "extract.h"
#include "fatal.h"
#include "image_header.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The usage names the tool as it is known, whatever it was started as.
    if (argc != 2)
        die("usage: tarnifex VT72xxx.bin \n");
    const char* path = argv[1];
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        die_errno("open");
    const image_header& h = read_image_header(fd);
    extract_partitions(fd, path, h);
    close(fd);
    std::exit(0);
}
