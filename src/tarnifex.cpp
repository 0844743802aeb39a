// tarnifex.cpp - tarnifex: take a firmware image apart into its partitions
#include "extract.h"
#include "fatal.h"
#include "image_header.h"
#include "io.h"
#include "storage.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The header, read once and kept as read for the whole run.
image_header header;

// Reads and checks the header with the unpacker's messages: magic, then
// size ("warning: file size mismatch\n" for a file shorter than its header
// says), then count. Returns only if the header passed, with at most
// table_capacity partitions; every other outcome ends the run with status 1.
const image_header& read_image_header(int fd)
{
    const header_fault fault = check_header(fd, header);
    if (fault == header_fault::unreadable)
        die_errno("read");
    if (fault == header_fault::no_magic)
        die("file format error\n");
    // The size is checked before the count: a file that is too long is
    // refused for its size, whatever its count.
    switch (fit_of(header, image_length(fd))) {
    case size_fit::exact: break;
    case size_fit::file_shorter: std::fputs("warning: file size mismatch\n", stderr); break;
    default: die("file size mismatch error\n");
    }
    if (fault == header_fault::too_many_parts)
        die("file format error\n");
    return header;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    // The usage names the tool as it is known, whatever it was started as.
    if (argc != 2)
        die("usage: tarnifex VT72xxx.bin \n");
    const char* path = argv[1];
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        die_errno("open");
    // Progress lines appended to the image would change it; a message
    // written into it too, so where that is standard error nothing is said.
    if (const int stream = stream_into(fd)) {
        if (stream == STDOUT_FILENO)
            std::fputs("image overwrite error\n", stderr);
        std::exit(1);
    }
    const image_header& h = read_image_header(fd);
    if (part_count(h) != standard_count) {
        std::fputs("warning: unknown format\n", stderr);
        if (part_count(h) == 0) {
            close(fd);
            std::exit(0);
        }
    }
    extract_partitions(fd, path, h);
    close(fd);
    std::exit(0);
}
