// header_of.h - the header record of a crafted image, for the tests of the modules that decode it
#pragma once

#include "image_builder.h"
#include "image_header.h"

#include <cstring>

inline image_header header_of(const image_builder& b)
{
    const bytes img = b.build();
    image_header h{};
    std::memcpy(h.raw, img.data(), header_size);
    return h;
}
