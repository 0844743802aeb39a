// copy.cpp - the kernel's copies, the chunked copy through one buffer, and holes kept
#include "copy.h"

#include "io.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most any one kernel copy is asked for; it may move less. A copy whose
// progress shows goes in pieces that come often enough to count, even onto
// a slow card.
constexpr std::int64_t kernel_chunk = std::int64_t{1} << 30;
constexpr std::int64_t shown_chunk = std::int64_t{16} << 20;

copy_result failed(copy_result r, copy_result::failure how)
{
    r.failed = how;
    r.err = errno;
    return r;
}

// The kernel copies first; whatever it refuses or fails is left to the
// chunked copy from where it stopped, which tells a read failure from a write
// one.
copy_result copy_dense(int in, std::int64_t from, int out, std::int64_t len, progress* shown)
{
    copy_result r;
    const std::int64_t most = shown && shown->shown() ? shown_chunk : kernel_chunk;
    // Between files, copy_file_range; to a pipe, a device or a file opened
    // for appending, sendfile.
    for (bool files = true; r.copied < len;) {
        const auto want = static_cast<std::size_t>(std::min(len - r.copied, most));
        off_t at = from + r.copied;
        const ssize_t n =
            files ? copy_file_range(in, &at, out, nullptr, want, 0) : sendfile(out, in, &at, want);
        pollfd room{out, POLLOUT, 0};
        if (n > 0) {
            r.copied += n;
            if (shown)
                shown->add(n);
        } else if (n == 0) {
            return r;
        } else if (errno == EAGAIN && poll(&room, 1, -1) >= 0) {
            // A pipe its reader made non-blocking, full for now.
            continue;
        } else if (errno != EINTR) {
            if (!files)
                break;
            files = false;
        }
    }
    if (r.copied == len)
        return r;
    if (lseek(in, from + r.copied, SEEK_SET) < 0)
        return failed(r, copy_result::failure::read);
    const copy_result rest = copy_chunks(in, out, len - r.copied, shown);
    r.copied += rest.copied;
    r.failed = rest.failed;
    r.err = rest.err;
    return r;
}

} // namespace

unsigned char* copy_buffer()
{
    // Zeroed, so every page is taken now: memory is the same whatever the
    // sizes in the image.
    static unsigned char* buffer = new (std::nothrow) unsigned char[chunk_size]();
    return buffer;
}

copy_result copy_chunks(int in, int out, std::int64_t len, progress* shown)
{
    copy_result r;
    unsigned char* buf = copy_buffer();
    if (!buf)
        return failed(r, copy_result::failure::no_buffer);
    while (r.copied < len) {
        const auto want =
            static_cast<std::size_t>(std::min(len - r.copied, static_cast<std::int64_t>(chunk_size)));
        const ssize_t got = read_full(in, buf, want);
        if (got < 0)
            return failed(r, copy_result::failure::read);
        if (!write_full(out, buf, static_cast<std::size_t>(got)))
            return failed(r, copy_result::failure::write);
        r.copied += got;
        if (shown)
            shown->add(got);
        if (static_cast<std::size_t>(got) < want)
            break;
    }
    return r;
}

copy_result copy_range(int in, std::int64_t from, int out, std::int64_t len, bool keep_holes, progress* shown)
{
    if (!keep_holes)
        return copy_dense(in, from, out, len, shown);
    copy_result r;
    const std::int64_t end = from + len;
    for (std::int64_t at = from; at < end;) {
        // A file system that can't tell where its data lies gets the whole copy.
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0 && errno != ENXIO) {
            const copy_result rest = copy_dense(in, at, out, end - at, shown);
            r.copied += rest.copied;
            r.failed = rest.failed;
            r.err = rest.err;
            return r;
        }
        // No data from here on (ENXIO) is a hole up to the file's end, and
        // nothing past it: a file that shrank since its size was taken comes
        // out short, not padded with a hole.
        const bool no_more_data = data < 0;
        struct stat st;
        if (no_more_data)
            data = fstat(in, &st) == 0 ? std::clamp<std::int64_t>(st.st_size, at, end) : at;
        data = std::min<std::int64_t>(data, end);
        if (data > at && lseek(out, data - at, SEEK_CUR) < 0)
            return failed(r, copy_result::failure::write);
        r.copied += data - at;
        if (shown)
            shown->add(data - at);
        at = data;
        if (at == end || no_more_data)
            break;
        const off_t hole = lseek(in, at, SEEK_HOLE);
        const std::int64_t stop = hole < 0 ? end : std::min<std::int64_t>(hole, end);
        const copy_result part = copy_dense(in, at, out, stop - at, shown);
        r.copied += part.copied;
        if (part.failed != copy_result::failure::none || part.copied < stop - at) {
            r.failed = part.failed;
            r.err = part.err;
            return r;
        }
        at = stop;
    }
    return r;
}

bool skip_as_zeros(int out, std::int64_t len)
{
    const off_t at = lseek(out, 0, SEEK_CUR);
    struct stat st;
    if (at < 0 || fstat(out, &st) != 0)
        return false;
    const std::int64_t old = std::clamp<std::int64_t>(st.st_size - at, 0, len);
    if (old > 0 && fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, old) != 0) {
        static const unsigned char zeros[64 << 10] = {};
        for (std::int64_t done = 0; done < old;) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(old - done, sizeof zeros));
            if (!write_full(out, zeros, n))
                return false;
            done += static_cast<std::int64_t>(n);
        }
    }
    return lseek(out, at + len, SEEK_SET) >= 0;
}
