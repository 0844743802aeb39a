// io.cpp - whole reads and writes, and standard descriptors that are never missing
#include "io.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

ssize_t read_full(int fd, void* buf, std::size_t len)
{
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool write_full(int fd, const void* buf, std::size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
