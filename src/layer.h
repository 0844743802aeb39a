// layer.h - the layers a partition may hold (a sparse image's expanded bytes), one row each, and the one
// way every command names them
#pragma once

#include "partition.h"
#include "view.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class progress;

struct layer;

/// A file that takes the place of a layer of a partition (FILE of
/// NAME.raw=FILE), or of a file inside one (NAME.ramdisk/PATH=FILE): read
/// from `fd`, `length` bytes of it; `file` names it in messages.
struct layer_file {
    const layer* of;
    std::string inside;
    int fd;
    std::int64_t length;
    std::string file;
};

/// How a partition was written again from the files that replace its
/// layers: the bytes written, or which side failed and its error number (0
/// for a file or a partition that ended before its length). A file the
/// format can't take (too large, a command line too long, a path that can't
/// be) is `refused`, and `forced` where -f packs it all the same; `why`
/// says so, and `warning` what the run should say even where it went well.
struct rebuilt {
    std::int64_t size = 0;
    enum class failure { none, original, file, out, too_large, refused } failed = failure::none;
    int err = 0;
    bool forced = false;
    std::string why;
    std::string warning;
};

/// One layer: what follows a partition's name to name it, which partitions
/// have it, its view, and how the packer puts a file back in its place.
struct layer {
    /// ".raw": after the partition's output name, or its number ("4.raw").
    const char* suffix;
    /// Whether partition p holds the kind that has the layer, by its leading
    /// bytes (for ".raw", the sparse magic: a table that is then refused is
    /// named as one that does not add up).
    bool (*has)(const part_bytes& p);
    /// Whether it is shown beside its partition in the mount.
    bool mounted;
    /// Whether a file that takes its place may be no longer than it is (a
    /// file system: its size on the device).
    bool sized;
    /// What it is of its partition, after the partition's name: " expanded";
    /// and what the partition holds whole, as a replacement of the whole is
    /// told to name it: "the sparse image".
    const char* of_partition;
    const char* whole;
    /// Whether a path inside follows the suffix ("boot.img.ramdisk/init.rc"):
    /// the layer is the files of an archive.
    bool has_paths;
    /// Whether its bytes are text (a command line): a comparison shows both.
    bool text;
    /// The view (of the file `inside` names, for a layer of files), or null
    /// with `why` where the partition holds the kind but not a layer that can
    /// be read (a table that does not add up, no such file). `marks` bounds
    /// the places a long table keeps to start reading from.
    std::unique_ptr<view> (*open)(const part_bytes& p, const std::string& inside, std::size_t marks,
                                  std::string& why);
    /// For a layer of files: the paths of the regular files inside, each
    /// once, in the order the archive first names them; empty with `why` set
    /// where they can't be read. Null for other layers.
    std::vector<std::string> (*paths)(const part_bytes& p, std::string& why);
    /// What opening the view of p takes, in steps of about the same time (a
    /// sparse table's chunks), found without taking them: the mount opens
    /// views as it mounts while they fit its budget, the others when they
    /// are first used.
    std::int64_t (*cost)(const part_bytes& p);
    /// Why partition p has no such layer, as a phrase after its name: "holds
    /// no Android sparse image, so it has no expanded form", "holds an
    /// Android boot image of header version 0, which has no DTB".
    std::string (*lacks)(const part_bytes& p);
    /// Why the view could not be had, as every command says it, from the
    /// `why` of open: "partition 4 (system.img) is an Android sparse image
    /// whose chunk table does not add up (why)".
    std::string (*unreadable)(std::uint32_t i, const std::string& output, const std::string& why);
    /// Writes partition p again at out's position, in the style of the
    /// original that p holds, with `files` in the place of its layers (all
    /// of this one's family); the bytes done added to `shown`, where there
    /// is one. out must be a regular file. With `force`, what looks like a
    /// mistake (a new boot image that covers what follows the old one's
    /// parts) is written all the same.
    rebuilt (*rebuild)(const part_bytes& p, const std::vector<layer_file>& files, bool force, int out,
                       progress* shown);
    /// Whether the packer writes the partition again before the image, so
    /// that its size is known, and a refusal comes, before anything is
    /// written: for a partition of a few MiB, whose layout holds sizes.
    bool first;
};

/// What the header of whatever partition p holds says, field by field, as
/// text for a comparison: a boot image's version, page size, addresses,
/// board name, OS version and patch level. Empty for a kind without one.
std::vector<std::pair<std::string, std::string>> header_fields(const part_bytes& p);

/// Every layer, in the order the mount shows them after their partition.
const std::vector<layer>& layers();

/// The layer whose suffix is `suffix`, which must be one of the table's.
const layer& layer_of(const std::string& suffix);

/// The name of layer l of the partition whose output name is `output`, as
/// the mount shows it and commands take it: "system.img.raw".
std::string layer_name(const layer& l, const std::string& output);

/// What a command line names: partition `index` (from 0), or a layer of it.
struct part_name {
    std::uint32_t index;
    /// Null for the partition itself.
    const layer* of = nullptr;
    std::string inside;
};

/// The partition, or layer of one, that `name` names in an image at
/// image_path with count partitions: what find_part takes, or that and a
/// layer's suffix ("system.img.raw", "4.raw"). None where it names none.
std::optional<part_name> parse_part_name(const std::string& name, const char* image_path,
                                         std::uint32_t count);

/// What a command line names of an image at `path`, open as fd: the
/// partition, its layer and the path inside, its output name, and its bytes.
struct located {
    part_name n;
    std::string output;
    part_bytes p;
};

/// None where `asked` names no partition of it.
std::optional<located> locate(int fd, const image_header& h, off_t length, const std::string& path,
                              const std::string& asked);

/// Why partition i (output name `output`) has no layer l, where `asked`
/// named it: "no partition boot.img.raw in fw.bin: boot.img holds no
/// Android sparse image, so it has no expanded form".
std::string no_such_layer(const layer& l, const part_bytes& p, const std::string& asked,
                          const std::string& image, const std::string& output);

/// "... : no system.img.raw": why layer l of partition i (or the file
/// `inside` of it) can't be read, as every command says it, from the `why`
/// of its open.
std::string unreadable_layer(const layer& l, std::uint32_t i, const std::string& output,
                             const std::string& why, const std::string& inside = "");

/// "partition 4 (system.img) is an Android sparse image whose chunk table
/// does not add up (why)": how every command says so.
std::string table_problem(std::uint32_t i, const std::string& name, const std::string& why);
