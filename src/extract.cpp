// extract.cpp - the partition loop: name, create, report, copy
#include "extract.h"

#include "copy.h"
#include "fatal.h"
#include "io.h"
#include "partition.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies what the image holds of the extent: where the image ends early the
// output ends there too, never padded.
void copy_part(int in, int out, std::int64_t size)
{
    const copy_result r = copy_chunks(in, out, size);
    errno = r.err;
    if (r.failed == copy_result::failure::read)
        die_errno("read");
    if (r.failed != copy_result::failure::none)
        die_errno("write");
}

// The standard names may well match the image's own name when it is run in
// the image's folder; removing that name would destroy the image. A symlink
// to the image is only a name, so lstat.
void refuse_image(const std::string& name, const struct stat& image)
{
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && same_file(st, image))
        die("image overwrite error\n");
}

// Creates the output as creat() would, but never through a symbolic link: one
// left at the name because its removal failed, or planted after it, could point
// at the image or at any file on the system. Where the name was freed, it must
// still be free (O_EXCL): anything there now was planted after the removal.
// Without O_NONBLOCK a named pipe left there would block the run for ever.
// Truncates only once the file is known not to be the image, which a hard
// link made meanwhile could still be, or a device node left at the name.
int create_output(const std::string& name, bool freed, int image)
{
    const int out =
        open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (freed ? O_EXCL : 0), 0644);
    if (out < 0)
        die_errno("creat");
    struct stat st;
    const int flags = fcntl(out, F_GETFL);
    if (flags < 0 || fcntl(out, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(out, &st) != 0)
        die_errno("creat");
    if (same_storage(out, image))
        die("image overwrite error\n");
    // As O_TRUNC would: devices and pipes are left alone, and so is a new,
    // empty file, which some file systems would otherwise flush whole at close.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(out, 0) != 0)
        die_errno("creat");
    return out;
}

// Positions the image at a partition's start. A block device refuses a
// position past its end, where a file would just have nothing left to read:
// the image is then left at its end, so the partition's output comes out empty.
void seek_part(int fd, std::int64_t start)
{
    if (lseek(fd, start, SEEK_SET) >= 0)
        return;
    const int err = errno;
    const off_t end = lseek(fd, 0, SEEK_END);
    if (err == EINVAL && end >= 0 && start > end)
        return;
    errno = err;
    die_errno("lseek");
}

} // namespace

void extract_partitions(int fd, const char* image_path, const image_header& h)
{
    struct stat image;
    if (fstat(fd, &image) != 0)
        die_errno("fstat");
    for (std::uint32_t i = 0; i < part_count(h); i++) {
        const extent e = part_extent(h, i);
        const std::string name = output_name(image_path, part_count(h), i);
        seek_part(fd, e.start);
        if (!copy_buffer())
            die("buffer allocate error\n");
        refuse_image(name, image);
        const bool freed = unlink(name.c_str()) == 0 || errno == ENOENT;
        const int out = create_output(name, freed, fd);
        std::printf("    writing %-20s %9lld KBytes\n", name.c_str(), static_cast<long long>(e.size / 1024));
        std::fflush(stdout);
        copy_part(fd, out, e.size);
        if (close(out) != 0)
            die_errno("close");
    }
}
