// listing.h - what an image holds and what is wrong with it, worked out from its header and length
#pragma once

#include "boot_image.h"
#include "image_header.h"
#include "kinds.h"
#include "findings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What the listing reads of a whole boot image beyond its header, for
/// --long and --json: its kernel's and its ramdisk's compression, how many
/// entries the ramdisk's archives hold (or why they can't be counted), and
/// for versions 0 to 2 whether the id the header keeps matches the parts.
struct boot_facts {
    std::string kernel_compression;
    std::string ramdisk_compression;
    std::optional<std::uint32_t> ramdisk_files;
    std::string ramdisk_why;
    std::optional<bool> id_matches;
};

struct part_row {
    std::uint32_t number; ///< from 1
    std::string name;     ///< the output tarnifex writes it to
    extent e;
    /// What the image holds of it, the size of its output; -1 for an image
    /// without a length.
    std::int64_t held;
    probe_answer content;
    /// What the listing reads itself of its first bytes, where partitions are
    /// probed: their kind, and a boot image's header where it is there whole.
    content_kind kind;
    std::optional<boot_image> boot;
    std::optional<boot_facts> facts;
};

struct listing {
    std::string path;
    off_t length; ///< -1 for an image without one (a pipe)
    image_header header;
    std::vector<part_row> parts;
};

/// One problem of an image, as one sentence that says what and by how much.
struct problem {
    std::string text;
    /// About what a partition holds (a kind out of its slot, a boot image
    /// that can't be whole, a sparse table that does not add up), rather
    /// than the container or the probing.
    bool content;
};

/// The rows of a header that has its magic and at most table_capacity
/// partitions; their contents are left for the probe.
listing list_image(const std::string& path, const image_header& h, off_t length);

/// Reads the first kind_bytes of a partition that holds bytes, and sets its
/// kind and boot header; reads nothing more.
void read_kind(int image, part_row& p);

/// Reads what boot_facts holds of a partition whose boot header read_kind
/// found, where its parts are all there: the parts' bytes, and the ramdisk
/// decompressed and its archives walked, within the ramdisk's bounds.
void read_boot_facts(int image, part_row& p);

/// Every problem of the image: first the image's, then each partition's in
/// table order, its contents' last. None for a sound image: one that
/// tarnifex takes apart whole, and whose partitions hold nothing out of
/// place, as far as the listing can tell.
std::vector<problem> problems_of(const listing& l);
