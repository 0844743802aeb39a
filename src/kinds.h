// kinds.h - what a partition holds, as far as its leading bytes tell
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// How many leading bytes the kinds are known by: every signature below lies
/// within them.
constexpr std::size_t kind_bytes = 2048;

/// The kinds the toolkit tells apart, each a family of formats that a slot
/// takes or doesn't: ext4 and squashfs are both file systems.
enum class kind_family { unknown, partition_table, boot_image, sparse_image, file_system, fat };

struct content_kind {
    kind_family family = kind_family::unknown;
    /// As messages name it: "an Android boot image", "an ext4 file system".
    std::string name;
};

/// The kind of the n leading bytes of a partition (fewer than kind_bytes
/// where it is shorter). Strict: bytes that only might be a format are
/// unknown, and so are zeros, so that a judgement is made only where the
/// format is certain.
content_kind identify(const unsigned char* head, std::size_t n);

/// Reads the leading bytes of `size` bytes at `start` of fd, never more than
/// kind_bytes, and identifies them; unknown where they can't be read.
content_kind identify_at(int fd, std::int64_t start, std::int64_t size);
