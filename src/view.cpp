// view.cpp - a view written out whole: its holes kept, its bytes in the image moved by the kernel
#include "view.h"

#include "io.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes that lie in the image in a run at least this long go by the kernel;
// shorter runs (a table of small raw chunks) are gathered with what is made
// into writes of the copy buffer's size.
constexpr std::int64_t kernel_run = 64 << 10;

struct writer {
    int out;
    bool holes;
    progress* shown;
    copy_result r;
    unsigned char* buf = copy_buffer();
    std::size_t fill = 0;

    bool failed(copy_result::failure how)
    {
        r.failed = how;
        r.err = errno;
        return false;
    }
    void count(std::int64_t n)
    {
        r.copied += n;
        if (shown)
            shown->add(n);
    }
    bool flush()
    {
        if (fill > 0 && !write_full(out, buf, fill))
            return failed(copy_result::failure::write);
        fill = 0;
        return true;
    }
    bool zeros(std::int64_t n)
    {
        static const unsigned char none[64 << 10] = {};
        if (!flush())
            return false;
        if (holes) {
            if (!skip_as_zeros(out, n))
                return failed(copy_result::failure::write);
            count(n);
            return true;
        }
        for (std::int64_t done = 0; done < n;) {
            const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n - done, sizeof none));
            if (!write_full(out, none, k))
                return failed(copy_result::failure::write);
            done += static_cast<std::int64_t>(k);
            count(static_cast<std::int64_t>(k));
        }
        return true;
    }
    // n bytes that lie as they are in the image, from `where` on, copied by
    // the kernel.
    bool in_kernel(const view& v, std::int64_t where, std::int64_t n)
    {
        const copy_result k = copy_range(v.partition().fd, where, out, n, false, shown);
        r.copied += k.copied;
        if (k.failed == copy_result::failure::none && k.copied == n)
            return true;
        r.failed = k.failed == copy_result::failure::none ? copy_result::failure::read : k.failed;
        r.err = k.failed == copy_result::failure::none ? EIO : k.err;
        return false;
    }
    // The data from `at` up to `end`, where the next hole is.
    bool data(const view& v, std::int64_t at, std::int64_t end)
    {
        while (at < end) {
            std::int64_t where = 0;
            const std::int64_t direct = std::min(v.in_image(at, where), end - at);
            if (direct >= kernel_run) {
                if (!flush() || !in_kernel(v, where, direct))
                    return false;
                at += direct;
                continue;
            }
            const auto want = std::min<std::int64_t>(end - at, static_cast<std::int64_t>(chunk_size - fill));
            const std::int64_t got = v.read(reinterpret_cast<char*>(buf) + fill, want, at);
            if (got <= 0) {
                // Fewer bytes than the view has: the image changed since.
                if (got == 0)
                    errno = EIO;
                return failed(copy_result::failure::read);
            }
            fill += static_cast<std::size_t>(got);
            at += got;
            count(got);
            if (fill == chunk_size && !flush())
                return false;
        }
        return true;
    }
};

} // namespace

copy_result copy_view(const view& v, int out, progress* shown)
{
    struct stat st;
    const int flags = fcntl(out, F_GETFL);
    const off_t base = lseek(out, 0, SEEK_CUR);
    const bool holes =
        fstat(out, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) && base >= 0;
    writer w{out, holes, shown, {}};
    if (!w.buf) {
        w.r.failed = copy_result::failure::no_buffer;
        return w.r;
    }
    const std::int64_t size = v.size();
    for (std::int64_t at = 0; at < size;) {
        errno = 0;
        const std::int64_t data = v.seek(at, false);
        // No data after `at` (ENXIO) is holes to the end; anything else
        // means the partition changed since the view was made.
        if (data < 0 && errno != ENXIO) {
            w.failed(copy_result::failure::read);
            return w.r;
        }
        const std::int64_t from = data < 0 ? size : data;
        if (from > at && !w.zeros(from - at))
            return w.r;
        if (from >= size)
            break;
        const std::int64_t hole = v.seek(from, true);
        if (hole < 0) {
            w.failed(copy_result::failure::read);
            return w.r;
        }
        if (!w.data(v, from, hole))
            return w.r;
        at = hole;
    }
    if (!w.flush())
        return w.r;
    // A hole at the end is one only once the length takes it in.
    if (holes && (fstat(out, &st) != 0 || (st.st_size < base + size && ftruncate(out, base + size) != 0)))
        w.failed(copy_result::failure::write);
    return w.r;
}
