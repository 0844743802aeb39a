// main.cpp - tarnifex: take a firmware image apart into its partitions
#include "extract.h"
#include "fatal.h"
#include "image_header.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Started with a standard descriptor closed, the image or an output would take
// its number: progress lines would land inside the outputs and messages inside
// whatever file holds descriptor 2, the image included. /dev/null holds the
// place instead; without it the run can't be made safe, so it ends silently.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, so it is fd: the ones below are open by now.
        if (open("/dev/null", O_RDWR) != fd)
            std::_Exit(1);
    }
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
    const image_header& h = read_image_header(fd);
    extract_partitions(fd, path, h);
    close(fd);
    std::exit(0);
}
