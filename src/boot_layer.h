// boot_layer.h - the layers of an Android boot image: its parts, its command line and its ramdisk's files
#pragma once

#include "layer.h"

#include <vector>

/// The boot image's rows of the layer table: NAME.kernel, NAME.ramdisk,
/// NAME.second, NAME.recovery_dtbo, NAME.dtb (each where the header's
/// version has it), NAME.cmdline, and NAME.ramdisk/PATH.
std::vector<layer> boot_layers();

/// Writes the boot image in p again at out's position (out a regular file
/// of its own, from offset 0) with `files` in the place of its parts, its
/// command line and files of its ramdisk, as layer.h's rebuild says.
rebuilt rebuild_boot(const part_bytes& p, const std::vector<layer_file>& files, bool force, int out,
                     progress* shown);
