// compare.h - two views, or two partitions' bytes, compared byte for byte in constant memory
#pragma once

#include "partition.h"
#include "view.h"

#include <cstdint>

/// How two runs of bytes compare over the length they share: the bytes that
/// differ, the ranges of consecutive differing bytes they make, and the
/// first and last offset that differs (-1 where none does); or which side
/// could not be read, and its error number.
struct difference {
    std::int64_t bytes = 0;
    std::int64_t ranges = 0;
    std::int64_t first = -1;
    std::int64_t last = -1;
    enum class failure { none, a, b } failed = failure::none;
    /// EIO where a side holds fewer bytes than it said, or its partition no
    /// longer holds what its view was made from.
    int err = 0;
};

/// Compares the first min(a.size(), b.size()) bytes of two views, reading
/// each in pieces of at most 1 MiB, and only where one of them has data: a
/// range that is a hole on both sides is equal unread. A hole read against
/// data reads as zeros. Memory is the two pieces, whatever the sizes.
difference compare_views(const view& a, const view& b);

/// The same for the bytes two images hold of two partitions, read with
/// pread; where the image files have holes of their own over the same
/// range, it is passed over alike.
difference compare_parts(const part_bytes& a, const part_bytes& b);
