// io.cpp - whole reads and writes, and standard descriptors that are never missing
#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A file, or a whole disk, as the storage that a write through a descriptor
// changes: the same identity on both sides means one write reaches the other.
struct storage {
    bool disk;
    dev_t dev;
    ino_t ino;
    bool operator==(const storage& o) const { return disk == o.disk && dev == o.dev && ino == o.ino; }
};

// The first line of a small file of the kernel's.
std::string first_line(const std::string& path)
{
    char line[4096] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const ssize_t n = read_full(fd, line, sizeof line - 1);
    close(fd);
    std::string s(line, n > 0 ? static_cast<std::size_t>(n) : 0);
    return s.substr(0, s.find('\n'));
}

// The kernel's folder for a block device.
std::string sys_block(dev_t d)
{
    return "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The disk a block device is a partition of, or the device itself.
dev_t whole_disk(dev_t d)
{
    const std::string dir = sys_block(d);
    if (access((dir + "/partition").c_str(), F_OK) != 0)
        return d;
    // "MAJOR:MINOR"
    const std::string dev = first_line(dir + "/../dev");
    char* end = nullptr;
    const unsigned long ma = std::strtoul(dev.c_str(), &end, 10);
    if (*end != ':')
        return d;
    const unsigned long mi = std::strtoul(end + 1, &end, 10);
    return *end == '\0' ? makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi)) : d;
}

// Everything a write through fd may change: the file itself; for a block
// device its whole disk and, for a loop device, the file behind it.
std::vector<storage> storage_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    std::vector<storage> all = {{false, st.st_dev, st.st_ino}};
    if (!S_ISBLK(st.st_mode))
        return all;
    const dev_t disk = whole_disk(st.st_rdev);
    all.push_back({true, disk, 0});
    // The kernel adds " (deleted)" to a file removed since: no file to match.
    const std::string backing = first_line(sys_block(disk) + "/loop/backing_file");
    struct stat file;
    if (!backing.empty() && stat(backing.c_str(), &file) == 0)
        all.push_back({false, file.st_dev, file.st_ino});
    return all;
}

} // namespace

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

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_storage(int a, int b)
{
    const std::vector<storage> of_a = storage_of(a);
    for (const storage& s : storage_of(b))
        for (const storage& t : of_a)
            if (s == t)
                return true;
    return false;
}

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
