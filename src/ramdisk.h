// ramdisk.h - a boot image's ramdisk: its archives back to back, each plain or compressed, their entries, a
// file's bytes as the kernel would end up with them, and the ramdisk written again with files replaced or
// added
#pragma once

#include "compression.h"
#include "cpio.h"
#include "partition.h"
#include "view.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// A ramdisk that expands to more is refused: no real one comes near.
constexpr std::int64_t ramdisk_max_expanded = std::int64_t{1} << 30;

/// One stretch of a ramdisk: the zeros before it from `zeros`, then an
/// archive (plain) or a compressed stream of archives from `at` to `end`.
struct ramdisk_stretch {
    std::int64_t zeros;
    std::int64_t at;
    std::int64_t end;
    compression how;
    bool plain;
    /// The number of its first entry among the ramdisk's.
    std::uint32_t first;
};

/// The entries of every archive of a ramdisk in turn, as the kernel takes
/// them: zero padding passed over, each archive plain or in one of the
/// compressions, several in one compressed stream. Streamed: memory stays
/// within the decompressor's bound and a few buffers.
class ramdisk_reader {
  public:
    /// The ramdisk's bytes: `held` bytes of fd from `start`.
    explicit ramdisk_reader(const part_bytes& ramdisk);
    ~ramdisk_reader();
    ramdisk_reader(const ramdisk_reader&) = delete;
    ramdisk_reader& operator=(const ramdisk_reader&) = delete;

    /// The next entry, trailers too. False at the ramdisk's end (why empty),
    /// or where it is damaged, past a bound, or in a form the toolkit does not
    /// read (why says so, and where).
    bool next(cpio_entry& e, std::string& why);
    /// Up to n bytes of the current entry's data; 0 once all are read, -1 on
    /// a failure.
    std::int64_t read_data(unsigned char* to, std::size_t n);
    /// The padding after the current entry's data, once it is read.
    const std::string& data_padding() const;
    /// The zeros passed over in the stream before the current entry.
    const std::string& gap() const;

    /// Of the stretch the current entry is in, from 0: its number, where
    /// the zeros before it start and where it starts in the ramdisk, and its
    /// compression.
    std::size_t segment() const;
    std::int64_t segment_zeros() const;
    std::int64_t segment_start() const;
    compression how() const;
    /// Entries returned so far, in all archives.
    std::uint32_t count() const;
    /// The stretches read to their end so far: all of them once next has
    /// returned false at the ramdisk's end.
    const std::vector<ramdisk_stretch>& stretches() const;

  private:
    struct state;
    std::unique_ptr<state> s;
};

/// A name as the kernel takes it: without a leading "./" or "/".
std::string plain_name(const std::string& name);

/// The compression a ramdisk's first archive is in; none for a plain one
/// (or bytes that are neither).
compression ramdisk_compression(const part_bytes& ramdisk);

/// Where the file that `path` names lies, as the kernel would end up with
/// it: the last entry of that name, in whichever archive; a regular file
/// whose data is held by a later link of it (a hard link), that link.
struct ramdisk_file {
    bool found = false;
    cpio_entry e{};
    /// The entry's number among all the ramdisk's entries (from 0), and that
    /// of the entry whose data it has.
    std::uint32_t number = 0;
    std::uint32_t data_number = 0;
    std::uint32_t size = 0;
};
ramdisk_file find_file(const part_bytes& ramdisk, const std::string& path, std::string& why);

/// The file `path` names as a view read from its start on (one read after
/// another, as a copy reads it; a read that goes back reads the ramdisk
/// again): null with why where the ramdisk can't be read, or the path names
/// no regular file ("holds no init.rc", "etc is a folder").
std::unique_ptr<view> open_ramdisk_file(const part_bytes& ramdisk, const std::string& path,
                                        const extent& in_partition, std::string& why);

/// The regular files' names (plain_name), each once, in the order first
/// named.
std::vector<std::string> ramdisk_paths(const part_bytes& ramdisk, std::string& why);

/// A file put into the ramdisk at `path`: FILE's bytes from fd, and its
/// permission bits for a path the ramdisk lacks.
struct ramdisk_change {
    std::string path;
    int fd;
    std::int64_t length;
    std::uint32_t mode;
};

/// How a ramdisk was written again: whether any entry changed (where none
/// did, nothing was written: the stored bytes are the ramdisk still); or
/// why not, and whether that is the command line's fault (a path that
/// can't be there) rather than the ramdisk's or a file's.
struct ramdisk_rewritten {
    bool ok = false;
    bool changed = false;
    bool refused = false;
    std::string why;
};

/// Writes the ramdisk again to `out` with each change made: a file's data
/// replaced, its mode, owner, times and inode number kept; a path it lacks
/// added before the last archive's trailer with the file's permission bits,
/// owner 0:0 and time 0, in a folder the ramdisk holds. Every other entry
/// goes back byte for byte, each archive in its own compression, the zeros
/// between them as they were (but where they padded to a block, they pad
/// the new archive to one).
ramdisk_rewritten rewrite_ramdisk(const part_bytes& ramdisk, const std::vector<ramdisk_change>& changes,
                                  const std::function<bool(const unsigned char*, std::size_t)>& out);
