// view.h - a partition's bytes as one of its layers shows them, read the same way by every command
#pragma once

#include "copy.h"
#include "partition.h"

#include <cstdint>

class progress;

/// A layer of a partition (a sparse image expanded, a boot image's kernel)
/// as a file would hold it: read at any offset, its holes found as
/// SEEK_DATA and SEEK_HOLE find a file's, and made only from bytes of its
/// partition. The mount reads one from several threads at once.
class view {
  public:
    explicit view(const part_bytes& p) : part(p) {}
    view(const view&) = delete;
    view& operator=(const view&) = delete;
    virtual ~view() = default;

    virtual std::int64_t size() const = 0;
    /// The bytes that are data, not holes: what a file of them takes on disk.
    virtual std::int64_t allocated() const = 0;
    /// Up to len bytes from `at`: the count, fewer only past the end or where
    /// the image holds fewer now; -1 with errno set where they can't be read
    /// (EIO: the partition no longer holds what the view was made from).
    virtual std::int64_t read(char* buf, std::int64_t len, std::int64_t at) const = 0;
    /// Where the next data (or hole, with `hole`) lies at or after `at`; the
    /// end counts as a hole. -1 with errno ENXIO at or past the end, or where
    /// no data follows; -1 with EIO where the partition no longer holds what
    /// the view was made from.
    virtual std::int64_t seek(std::int64_t at, bool hole) const = 0;
    /// How many bytes from `at` lie in the image just as the view has them,
    /// from `where` on (an offset of partition().fd), so that a copy may move
    /// them in the kernel; 0 where they are made (a fill, text).
    virtual std::int64_t in_image(std::int64_t at, std::int64_t& where) const = 0;
    /// The bytes of the partition it is made from, from the partition's
    /// start: after a write there it is to be made again. All of them unless
    /// a view says less.
    virtual extent made_from() const { return {0, part.held}; }

    /// The partition it is a view of.
    const part_bytes& partition() const { return part; }

  protected:
    part_bytes part;
};

/// Writes the whole of v to out from its position on, as a file would hold
/// it: holes skipped where out is a regular file that can be positioned (a
/// hole in it, zeros over what it held), written as zeros elsewhere; bytes
/// that lie in the image as they are moved by the kernel, the rest gathered
/// into writes of up to 1 MiB. A regular file's length is set to cover a
/// hole at the end. Every byte done is added to `shown`. The result's
/// `copied` counts what was done of v.size().
copy_result copy_view(const view& v, int out, progress* shown = nullptr);
