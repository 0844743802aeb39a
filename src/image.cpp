// image.cpp - opening an image: the open, the standard streams, the header, the length
#include "image.h"

#include "storage.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

opened_image open_image(const std::string& path, int flags)
{
    opened_image img;
    img.fd = open(path.c_str(), flags | O_CLOEXEC);
    if (img.fd < 0) {
        img.failed = opened_image::trouble::open;
        img.err = errno;
        img.why = path + ": " + std::strerror(img.err);
        return img;
    }
    // A listing or a partition appended to the image would change it; a
    // message written into it too.
    img.stream = stream_into(img.fd);
    if (img.stream != 0) {
        img.failed = opened_image::trouble::stream;
        return img;
    }
    img.fault = check_header(img.fd, img.h);
    if (img.fault != header_fault::none) {
        img.failed = opened_image::trouble::header;
        img.why = named_fault(img.fault, img.fd, path, img.h);
        return img;
    }
    img.length = image_length(img.fd);
    return img;
}
