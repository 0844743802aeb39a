// listing.h - what an image holds and what is wrong with it, worked out from its header and length
#pragma once

#include "image_header.h"
#include "probe.h"

#include <cstdint>
#include <string>
#include <vector>

struct part_row {
    std::uint32_t number; ///< from 1
    std::string name;     ///< the output tarnifex writes it to
    extent e;
    /// What the image holds of it, the size of its output; -1 for an image
    /// without a length.
    std::int64_t held;
    probe_answer content;
};

struct listing {
    std::string path;
    off_t length; ///< -1 for an image without one (a pipe)
    image_header header;
    std::vector<part_row> parts;
};

/// The rows of a header that has its magic and at most table_capacity
/// partitions; their contents are left for the probe.
listing list_image(const std::string& path, const image_header& h, off_t length);

/// Every problem of the image, one line each, saying what and by how much:
/// first the image's, then each partition's in table order. None for a sound
/// image, one that tarnifex takes apart whole.
std::vector<std::string> problems_of(const listing& l);
