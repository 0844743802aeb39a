// io.cpp - whole reads and writes, and standard descriptors never missing
#include "io.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Asks again after a short read, until len bytes or the input's end; `one`
// reads (with read or pread) into a place, so many bytes, that many in.
template <class Read> ssize_t whole(Read one, void* buf, std::size_t len)
{
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = one(static_cast<char*>(buf) + got, len - got, got);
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

} // namespace

ssize_t read_full(int fd, void* buf, std::size_t len)
{
    return whole([fd](char* to, std::size_t n, std::size_t) { return read(fd, to, n); }, buf, len);
}

ssize_t pread_full(int fd, void* buf, std::size_t len, off_t at)
{
    return whole([fd, at](char* to, std::size_t n,
                          std::size_t in) { return pread(fd, to, n, at + static_cast<off_t>(in)); },
                 buf, len);
}

bool write_full(int fd, const void* buf, std::size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            // A pipe whose reader made it non-blocking is full: wait for room.
            pollfd room{fd, POLLOUT, 0};
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && poll(&room, 1, -1) >= 0))
                continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_full(int fd, const void* buf, std::size_t len, off_t at)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        p += n;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

unsigned terminal_columns(int fd)
{
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void map_large_buffers(std::size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

// Started with a standard descriptor closed, the image or an output would take
// its number: progress lines would land inside the outputs and messages inside
// whatever file holds descriptor 2, the image included. /dev/null holds the
// place instead; without it the run can't be made safe, so it ends silently.
bool fill_standard_descriptors()
{
    bool no_output = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, so it is fd: the ones below are open by now.
        if (open("/dev/null", O_RDWR) != fd)
            std::_Exit(1);
        no_output = no_output || fd == STDOUT_FILENO;
    }
    return no_output;
}
