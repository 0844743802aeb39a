// compare.h - two images compared in the terms a change is made in: the header, each partition, each
// layer of one through the layer table; their bytes compared in constant memory
#pragma once

#include "image.h"
#include "partition.h"
#include "view.h"

#include <cstdint>
#include <string>
#include <vector>

/// How two runs of bytes compare over the length they share: the bytes that
/// differ, the ranges of consecutive differing bytes they make, and the
/// first and last offset that differs (-1 where none does); or which side
/// could not be read, and its error number.
struct difference {
    std::int64_t differing = 0;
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

/// What one thing compared on both sides came to: the same bytes; bytes that
/// differ at one size; two sizes; B's alone; A's alone; not compared, a side
/// unreadable.
enum class outcome { same, changed, resized, added, removed, unreadable };

/// "same", "changed", "resized", "added", "removed", "unreadable".
const char* outcome_name(outcome o);

/// One thing compared on both sides: a partition, a layer of one
/// ("system.img.raw"), a file of a layer of files ("boot.img.ramdisk/init.rc"),
/// the bytes outside the partitions. A size of -1: that side has none, or
/// none could be had.
struct compared {
    std::string name;
    outcome state = outcome::same;
    std::int64_t size_a = -1;
    std::int64_t size_b = -1;
    /// The counts over the length both share, where `counted`.
    difference d;
    bool counted = false;
    /// A text layer's two texts, the first 64 KiB of each.
    bool text = false;
    std::string text_a, text_b;
    /// Why a side could not be read, where the state is unreadable.
    std::string why_a, why_b;
};

/// A header field that differs between two partitions; `in_a` or `in_b`
/// false where that side has no such field.
struct field_change {
    std::string name;
    std::string a, b;
    bool in_a = true;
    bool in_b = true;
};

/// A field of the image header that differs: "word_8", "word_12" or
/// "part_count".
struct word_change {
    std::string name;
    std::uint32_t a;
    std::uint32_t b;
};

/// Partition `number` (from 1) of two images, by A's output name (B's
/// where A has none); where its bytes differ, its header fields that differ
/// and every layer either side has, in the table's order (for a layer of
/// files, the files that differ alone). Partitions of the same bytes have
/// the same layers: those are not looked into.
struct part_compared {
    std::uint32_t number;
    compared whole;
    std::vector<field_change> fields;
    std::vector<compared> layers;
};

/// Two images compared: the header's fields that differ, the bytes before
/// and after the partitions, every partition of either in turn; each
/// image's problems in the words of the listing (the container's first,
/// then each layer that could not be had, "...: no system.img.raw"); and
/// the reads that failed, each naming its image ("fw.bin: partition 4
/// (system.img): Input/output error").
struct images_compared {
    std::vector<word_change> header;
    std::vector<compared> outside;
    std::vector<part_compared> parts;
    std::vector<std::string> problems_a, problems_b;
    std::vector<std::string> trouble;
};

/// Compares two images that open_image opened with a header and a length,
/// reading both in constant memory whatever their sizes (beyond a sparse
/// table's bounded marks, and a layer of files' list of paths).
images_compared compare_images(const std::string& path_a, const opened_image& a, const std::string& path_b,
                               const opened_image& b);

/// Whether anything differs: a header field, the bytes outside the
/// partitions, a partition's bytes. A read that failed is not a difference.
bool differs(const images_compared& c);
