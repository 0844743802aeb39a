// image.h - an image opened as every command but the unpacker opens it: its header, its length, and what
// went wrong
#pragma once

#include "image_header.h"

#include <string>

#include <fcntl.h>
#include <sys/types.h>

/// An image opened for a command, or why it couldn't be.
struct opened_image {
    int fd = -1;
    image_header h = blank_header();
    /// -1 for an image without one (a pipe).
    off_t length = -1;
    enum class trouble {
        none,
        /// The open failed: err says why.
        open,
        /// A standard stream writes into the image: `stream` says which (1
        /// or 2), and nothing may be written there.
        stream,
        /// No header to work from: `fault` says why.
        header,
    } failed = trouble::none;
    int err = 0;
    int stream = 0;
    header_fault fault = header_fault::none;
    /// The failure as one phrase that names the image: "fw.bin: No such file
    /// or directory", "fw.bin: not an image: it does not begin with "WUG"".
    std::string why;
};

/// Opens path with `flags` (O_RDONLY or O_RDWR; O_CLOEXEC is added), checks
/// that neither standard stream writes into it, then reads its header and
/// finds its length. The descriptor stays open whatever went wrong after
/// the open, for a command that looks further (at its type, at what else
/// the command line names).
opened_image open_image(const std::string& path, int flags = O_RDONLY);
