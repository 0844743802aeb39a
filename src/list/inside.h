// inside.h - the inside of one layer listed: a boot image's parts, a ramdisk's entries, a sparse image's
// chunks
#pragma once

#include "cli.h"
#include "image.h"

#include <string>

/// Lists what `asked` names of the image inside: a boot image's parts
/// (name, offset, size, format), NAME.ramdisk's entries (mode, owner, size,
/// name) in archive order, a sparse partition's chunks (type, blocks, where
/// each expands to); as a table, or one JSON document. Ends the run: status
/// 0 listed whole, 1 listed as far as it holds (a problem line says why),
/// 2 where it names no partition, or one with no inside to list.
[[noreturn]] void list_inside(const cli_command& c, const opened_image& img, const std::string& path,
                              const std::string& asked, bool as_json, bool exact);
