// extract.cpp - the partition loop: name, create, report, copy, commit
#include "extract.h"

#include "copy.h"
#include "fatal.h"
#include "io.h"
#include "new_file.h"
#include "partition.h"
#include "storage.h"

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

// An old output that could not be removed is replaced by the rename at the
// end. It is opened first as its creation used to open it, never through a
// symbolic link (one at the name could point at the image or at any file on
// the system) and without waiting for a named pipe's reader, so that what was
// refused then is refused now, before the progress line. Gone meanwhile, it
// leaves its name free.
void refuse_old_output(const std::string& name, int image)
{
    const int old = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0 && errno == ENOENT)
        return;
    if (old < 0)
        die_errno("creat");
    if (same_storage(old, image))
        die("image overwrite error\n");
    close(old);
}

// Each output is written to a new file beside its name, which it gets only
// once whole: a full disk or a signal never leaves a cut-short file there,
// for tarnifex-pack --like to take for the partition. Never synced, as the
// outputs never were: they last as a copy made by cp does. Whatever has the
// name by then is replaced, as the old output always was: a file that
// another run into the same folder put there after the removal, say.
new_file_how output_how()
{
    new_file_how how;
    how.sync = false;
    how.named = false;
    how.close_op = "close";
    how.name_op = "creat";
    return how;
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
        if (unlink(name.c_str()) != 0 && errno != ENOENT)
            refuse_old_output(name, fd);
        const new_file_how how = output_how();
        const int out = create_new_file(name, how);
        std::printf("    writing %-20s %9lld KBytes\n", name.c_str(), static_cast<long long>(e.size / 1024));
        std::fflush(stdout);
        copy_part(fd, out, e.size);
        // Whatever has the name now is replaced, but never the image, which
        // may have been renamed there meanwhile.
        refuse_image(name, image);
        commit_new_file(out, name, how);
    }
}
