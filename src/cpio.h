// cpio.h - the newc cpio archive a ramdisk holds: its entries read one by one from a stream, written again
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Bounds on what an archive may hold: more is refused, never read.
constexpr std::size_t cpio_max_name = 4096; ///< a name's bytes, without its NUL
constexpr std::uint32_t cpio_max_entries = 1000000;
/// The zero bytes passed over between two archives (or after the last): a
/// writer pads to a block, a few KiB at most; more is refused.
constexpr std::size_t cpio_max_gap = 1 << 20;

struct cpio_entry {
    std::uint32_t ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor,
        check;
    /// "070702": the check field is the data's byte sum.
    /// (A regular file's: the standard tool leaves 0 in a symbolic link's.)
    bool crc;
    /// As the archive names it (no NUL).
    std::string name;
    /// The header, the name with its NUL and the padding after it, exactly as they lie in the
    /// archive: written back as they stand when the entry is not changed.
    std::string stored;
    /// Where the header begins in the stream (bytes from the archive stream's start).
    std::int64_t at;
    /// Named "TRAILER!!!": the entry that ends an archive.
    bool is_trailer() const;
    bool is_file() const; ///< a regular file (S_IFREG)
    bool is_dir() const;
    bool is_link() const; ///< a symbolic link
    /// "a folder", "a symbolic link", "a character device", "a block device", "a named pipe",
    /// "a socket", "a file": how messages name its kind; "an entry of unknown kind" for a mode
    /// of none of them (the trailer's 0 among them).
    std::string kind_name() const;
};

/// Where the archive's bytes come from: up to n bytes into buf; the count, 0 at the end of the
/// stream, -1 on a failure (the caller's own why).
using cpio_source = std::function<std::int64_t(unsigned char* buf, std::size_t n)>;

/// Reads an archive's entries in order from a stream, through a buffer of its own: memory
/// stays within a few tens of KiB and the bounds above, whatever the archive says.
class cpio_reader {
  public:
    explicit cpio_reader(cpio_source src);
    /// The next entry's header and name. True with `e` set (the trailer too: it is an entry);
    /// false at the end of the stream before any header (why empty), or where the archive is
    /// damaged or past a bound, or the source failed (why says what and at which byte: "entry
    /// 12, at byte 4096, has a namesize of 0", "more than 1000000 entries", "the archive ends
    /// at byte 9000, inside entry 3's data (etc/init.rc)"); on false, what `e` holds means
    /// nothing. A stream may end only after a trailer, or before any byte. Skips the rest of
    /// the current entry's data first where it was not all read, checking a 070702 file's sum
    /// all the same. Zero bytes after a trailer, up to the next "0707" or the stream's end, are
    /// passed over 4 at a time as the kernel does; the bytes so passed are those of `gap`. A
    /// failure stays: every later call fails with the same why.
    bool next(cpio_entry& e, std::string& why);
    /// Up to n bytes of the current entry's data (never its padding): 0 once all are read,
    /// -1 on a failure (why() says), a 070702 regular file whose data does not sum to its check
    /// among them (found when the last byte has been read: that call still returns its bytes).
    /// Other kinds go unchecked: the standard tool writes 0 for a symbolic link's target.
    std::int64_t read_data(unsigned char* to, std::size_t n);
    /// The padding after the current entry's data, as stored (0 to 3 bytes), once the data is read.
    const std::string& data_padding() const;
    /// The bytes passed over before the entry last returned by next (zeros after a trailer),
    /// or, once next has found the stream's end, the zeros after the last trailer: copied back
    /// as they stand by a writer.
    const std::string& gap() const;
    const std::string& why() const;
    /// Entries returned so far.
    std::uint32_t count() const;
    /// Bytes taken from the source so far.
    std::int64_t position() const;

  private:
    std::int64_t offset() const;
    std::int64_t ensure(std::size_t n);
    std::int64_t take(unsigned char* to, std::size_t n);
    bool fail(const std::string& what);
    bool source_failed();
    bool skip_gap();
    bool read_header(cpio_entry& e);
    bool read_name(cpio_entry& e, std::uint32_t namesize, std::int64_t at);
    /// "entry N" of the entry being read, and "entry N, at byte B".
    std::string next_entry() const;
    std::string next_entry_at(std::int64_t at) const;
    bool finish_data();
    bool finish_entry();
    std::string current() const;

    cpio_source source;
    std::vector<unsigned char> buffer;
    std::size_t head = 0;
    std::size_t tail = 0;
    std::int64_t taken = 0;
    bool at_end = false;
    bool failed = false;
    bool ended = false;
    std::string reason;
    std::string passed;
    std::string padding;
    std::uint32_t entries = 0;
    // The entry last returned: where it starts and its name for messages, the data still to
    // come and its running sum, and whether its data and padding are behind.
    std::int64_t start = 0;
    std::string name;
    bool trailer = false;
    bool summed = false;
    std::uint32_t check = 0;
    std::uint32_t sum = 0;
    std::uint32_t size = 0;
    std::uint32_t data_left = 0;
    bool data_done = true;
};

/// The header and name of an entry, laid out afresh from its fields and name (with the padding
/// after the name): for an entry whose data changed (new filesize and, for 070702, check) or a
/// new one. An entry that did not change is written from its `stored` bytes instead. The magic
/// follows `crc`, the fields are written as they stand (check too), in upper-case hexadecimal
/// as the standard tool writes them, and namesize from the name. Empty for a name no reader
/// could take back: longer than cpio_max_name or holding a NUL.
std::string cpio_header(const cpio_entry& e);

/// The zero padding after n bytes of data: 0 to 3 bytes.
std::string cpio_padding(std::uint64_t n);

/// The byte sum of data, as a 070702 entry's check field holds it, carried on from `sum`.
std::uint32_t cpio_check(std::uint32_t sum, const unsigned char* p, std::size_t n);
