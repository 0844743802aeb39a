// cpio.cpp - the newc cpio archive: its entries read one by one through a buffer, headers laid out afresh
#include "cpio.h"

#include "printable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t header_size = 110;
constexpr std::size_t magic_size = 6;
constexpr std::size_t field_digits = 8;
constexpr std::size_t field_count = 13;
constexpr const char* field_names[field_count] = {
    "ino",      "mode",     "uid",       "gid",       "nlink",    "mtime", "filesize",
    "devmajor", "devminor", "rdevmajor", "rdevminor", "namesize", "check"};
constexpr std::size_t namesize_field = 11;
// Where each field goes in an entry, in the header's order; the namesize
// has none, as the name's length says it.
constexpr std::uint32_t cpio_entry::*entry_fields[field_count] = {
    &cpio_entry::ino,      &cpio_entry::mode,      &cpio_entry::uid,       &cpio_entry::gid,
    &cpio_entry::nlink,    &cpio_entry::mtime,     &cpio_entry::filesize,  &cpio_entry::devmajor,
    &cpio_entry::devminor, &cpio_entry::rdevmajor, &cpio_entry::rdevminor, nullptr,
    &cpio_entry::check};
constexpr char magic_plain[] = "070701";
constexpr char magic_crc[] = "070702";
// The old portable ASCII format: octal fields, another layout altogether.
constexpr char magic_odc[] = "070707";
constexpr char trailer_name[] = "TRAILER!!!";
constexpr std::size_t buffer_size = 64 << 10;
// A read of data at least this large goes straight into the caller's buffer
// when ours is empty: copying it through ours would only cost.
constexpr std::size_t direct_read = 16 << 10;

// The kinds in the mode's top bits: the format's own values, which are
// Linux's on every machine it runs on.
constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t type_socket = 0140000;
constexpr std::uint32_t type_link = 0120000;
constexpr std::uint32_t type_file = 0100000;
constexpr std::uint32_t type_block = 0060000;
constexpr std::uint32_t type_dir = 0040000;
constexpr std::uint32_t type_char = 0020000;
constexpr std::uint32_t type_fifo = 0010000;

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly 8 hexadecimal digits, of either case as writers differ: no sign,
// no space, no prefix, which a lenient number parser would let through.
bool parse_field(const unsigned char* p, std::uint32_t& v)
{
    v = 0;
    for (std::size_t k = 0; k < field_digits; k++) {
        const int d = hex_digit(p[k]);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

std::size_t pad_of(std::uint64_t n) { return static_cast<std::size_t>((4 - n % 4) % 4); }

std::string quoted(const unsigned char* p, std::size_t n)
{
    return "\"" + printable(std::string(reinterpret_cast<const char*>(p), n)) + "\"";
}

} // namespace

bool cpio_entry::is_trailer() const { return name == trailer_name; }

bool cpio_entry::is_file() const { return (mode & type_mask) == type_file; }

bool cpio_entry::is_dir() const { return (mode & type_mask) == type_dir; }

bool cpio_entry::is_link() const { return (mode & type_mask) == type_link; }

std::string cpio_entry::kind_name() const
{
    switch (mode & type_mask) {
    case type_dir: return "a folder";
    case type_link: return "a symbolic link";
    case type_char: return "a character device";
    case type_block: return "a block device";
    case type_fifo: return "a named pipe";
    case type_socket: return "a socket";
    case type_file: return "a file";
    default: return "an entry of unknown kind";
    }
}

cpio_reader::cpio_reader(cpio_source src) : source(std::move(src)), buffer(buffer_size) {}

std::int64_t cpio_reader::offset() const { return taken - static_cast<std::int64_t>(tail - head); }

// At least n bytes (no more than the buffer holds) buffered from head on,
// fewer only at the stream's end: the count up to n, or -1 where the source
// failed.
std::int64_t cpio_reader::ensure(std::size_t n)
{
    if (head == tail)
        head = tail = 0;
    if (tail - head < n && head + n > buffer.size()) {
        std::memmove(buffer.data(), buffer.data() + head, tail - head);
        tail -= head;
        head = 0;
    }
    while (tail - head < n && !at_end) {
        const std::size_t room = buffer.size() - tail;
        const std::int64_t r = source(buffer.data() + tail, room);
        // A source that claims more than it was asked for has broken its
        // word: nothing it gave can be trusted.
        if (r < 0 || static_cast<std::uint64_t>(r) > room)
            return -1;
        at_end = r == 0;
        tail += static_cast<std::size_t>(r);
        taken += r;
    }
    return static_cast<std::int64_t>(std::min(tail - head, n));
}

// Up to n bytes, from the buffer or, where it is empty and n is large, from
// the source itself: the count, 0 at the stream's end, -1 where it failed.
std::int64_t cpio_reader::take(unsigned char* to, std::size_t n)
{
    if (n == 0)
        return 0;
    if (head == tail) {
        if (n >= direct_read && !at_end) {
            const std::int64_t r = source(to, n);
            if (r < 0 || static_cast<std::uint64_t>(r) > n)
                return -1;
            at_end = r == 0;
            taken += r;
            return r;
        }
        const std::int64_t r = ensure(1);
        if (r <= 0)
            return r;
    }
    const std::size_t k = std::min(n, tail - head);
    std::memcpy(to, buffer.data() + head, k);
    head += k;
    return static_cast<std::int64_t>(k);
}

bool cpio_reader::fail(const std::string& what)
{
    failed = true;
    reason = what;
    return false;
}

bool cpio_reader::source_failed()
{
    return fail("the archive could not be read past byte " + std::to_string(taken));
}

std::string cpio_reader::current() const
{
    return "entry " + std::to_string(entries) + " (" + printable(name) + ")";
}

// Passes over the zeros after a trailer, 4 at a time: true where anything
// else follows, a header to be read or bytes to be refused as none; false at
// the stream's end (`ended`) or on a failure.
bool cpio_reader::skip_gap()
{
    for (;;) {
        const std::int64_t r = ensure(4);
        if (r < 0)
            return source_failed();
        const auto n = static_cast<std::size_t>(r);
        const unsigned char* p = buffer.data() + head;
        if (n == 0) {
            ended = true;
            return false;
        }
        if (!std::all_of(p, p + n, [](unsigned char c) { return c == 0; }))
            return true;
        if (passed.size() + n > cpio_max_gap)
            return fail("more than " + std::to_string(cpio_max_gap) + " zero bytes after " + current() +
                        ", at byte " + std::to_string(offset()));
        passed.append(n, '\0');
        head += n;
        // A writer that pads to a block leaves whole words; a stream that
        // ends in fewer zeros is closed all the same.
        if (n < 4) {
            ended = true;
            return false;
        }
    }
}

std::string cpio_reader::next_entry() const { return "entry " + std::to_string(entries + 1); }

std::string cpio_reader::next_entry_at(std::int64_t at) const
{
    return next_entry() + ", at byte " + std::to_string(at);
}

bool cpio_reader::read_header(cpio_entry& e)
{
    using std::to_string;
    // Messages are made only when they are needed: a million entries each
    // making its own would take more time than reading them.
    const std::int64_t at = offset();
    const std::int64_t r = ensure(header_size);
    if (r < 0)
        return source_failed();
    const auto n = static_cast<std::size_t>(r);
    const unsigned char* p = buffer.data() + head;
    const std::size_t m = std::min(n, magic_size);
    if (std::memcmp(p, magic_plain, m) != 0 && std::memcmp(p, magic_crc, m) != 0) {
        if (m == magic_size && std::memcmp(p, magic_odc, magic_size) == 0)
            return fail("an old-format cpio header (070707) at byte " + to_string(at) +
                        ": only newc (070701 or 070702) is read");
        return fail("no cpio header at byte " + to_string(at) + (entries ? ", after " + current() : "") +
                    ": " + quoted(p, m) + " (newc begins 070701 or 070702)");
    }
    if (n < header_size)
        return fail("the archive ends at byte " + to_string(at + r) + ", inside " + next_entry() +
                    "'s header");
    std::uint32_t f[field_count];
    for (std::size_t k = 0; k < field_count; k++) {
        const unsigned char* digits = p + magic_size + k * field_digits;
        if (!parse_field(digits, f[k]))
            return fail(next_entry_at(at) + ": its " + field_names[k] + " field " +
                        quoted(digits, field_digits) + " is not 8 hexadecimal digits");
    }
    e.crc = p[magic_size - 1] == '2';
    if (!read_name(e, f[namesize_field], at))
        return false;
    for (std::size_t k = 0; k < field_count; k++)
        if (entry_fields[k])
            e.*entry_fields[k] = f[k];
    e.at = at;

    entries++;
    start = at;
    name = e.name;
    trailer = e.is_trailer();
    // The standard tool sums a regular file's data alone and writes 0 for a
    // symbolic link's target; the kernel checks files alone too.
    summed = e.crc && e.is_file();
    check = e.check;
    sum = 0;
    size = e.filesize;
    data_left = e.filesize;
    data_done = false;
    padding.clear();
    return true;
}

// The header whose fields are still in the buffer, its name and the name's
// padding, read into the caller's entry, whose strings keep their room from
// one entry to the next. namesize is bounded above, so the name and its
// padding take a few KiB.
bool cpio_reader::read_name(cpio_entry& e, std::uint32_t namesize, std::int64_t at)
{
    using std::to_string;
    if (namesize == 0)
        return fail(next_entry_at(at) + ", has a namesize of 0");
    if (namesize > cpio_max_name + 1)
        return fail(next_entry_at(at) + ", has a namesize of " + to_string(namesize) +
                    ", past the bound of " + to_string(cpio_max_name + 1));
    const std::size_t name_end = header_size + namesize;
    e.stored.resize(name_end + pad_of(name_end));
    std::memcpy(e.stored.data(), buffer.data() + head, header_size);
    head += header_size;
    for (std::size_t done = header_size; done < e.stored.size();) {
        const std::int64_t k =
            take(reinterpret_cast<unsigned char*>(&e.stored[done]), e.stored.size() - done);
        if (k < 0)
            return source_failed();
        if (k == 0)
            return fail("the archive ends at byte " + to_string(offset()) + ", inside " + next_entry() +
                        "'s " + (done < name_end ? "name" : "name padding"));
        done += static_cast<std::size_t>(k);
    }
    const char* nm = e.stored.data() + header_size;
    if (nm[namesize - 1] != '\0')
        return fail(next_entry_at(at) + ": its name does not end in a NUL where its namesize of " +
                    to_string(namesize) + " says");
    if (const void* nul = std::memchr(nm, 0, namesize - 1))
        return fail(next_entry_at(at) + ": its name holds a NUL before its end, at byte " +
                    to_string(static_cast<const char*>(nul) - nm) + " of it");
    e.name.assign(nm, namesize - 1);
    return true;
}

// The data is all behind: its sum checked, and the padding after it read.
bool cpio_reader::finish_data()
{
    data_done = true;
    if (summed && sum != check) {
        char hex[64];
        std::snprintf(hex, sizeof hex, "0x%08x, not its check 0x%08x", static_cast<unsigned>(sum),
                      static_cast<unsigned>(check));
        return fail(current() + ", at byte " + std::to_string(start) + ": its data sums to " + hex);
    }
    // The header, name and padding take a multiple of 4: the data's own
    // size says where the entry ends.
    padding.assign(pad_of(size), '\0');
    for (std::size_t done = 0; done < padding.size();) {
        const std::int64_t k = take(reinterpret_cast<unsigned char*>(&padding[done]), padding.size() - done);
        if (k < 0)
            return source_failed();
        if (k == 0)
            return fail("the archive ends at byte " + std::to_string(offset()) + ", inside " + current() +
                        "'s data padding");
        done += static_cast<std::size_t>(k);
    }
    return true;
}

// Passes over what is left of the current entry's data, summing it as it goes.
bool cpio_reader::finish_entry()
{
    if (data_done)
        return true;
    while (data_left > 0) {
        const std::int64_t r = ensure(1);
        if (r < 0)
            return source_failed();
        if (r == 0)
            return fail("the archive ends at byte " + std::to_string(offset()) + ", inside " + current() +
                        "'s data");
        const std::size_t k = std::min<std::size_t>(tail - head, data_left);
        if (summed)
            sum = cpio_check(sum, buffer.data() + head, k);
        head += k;
        data_left -= static_cast<std::uint32_t>(k);
    }
    return finish_data();
}

bool cpio_reader::next(cpio_entry& e, std::string& why)
{
    why.clear();
    if (!failed && !ended && finish_entry()) {
        passed.clear();
        const std::int64_t r = entries > 0 && trailer ? (skip_gap() ? 1 : 0) : ensure(1);
        if (r < 0)
            source_failed();
        else if (r == 0 && entries == 0)
            ended = true;
        else if (r == 0 && !trailer)
            fail("the archive ends at byte " + std::to_string(offset()) + ", after " + current() +
                 ", without a TRAILER!!! entry");
        else if (r > 0 && entries == cpio_max_entries)
            fail("more than " + std::to_string(cpio_max_entries) + " entries: another begins at byte " +
                 std::to_string(offset()));
        else if (r > 0 && read_header(e))
            return true;
    }
    // A clean end (after a trailer, or of an empty stream) leaves why empty.
    if (failed)
        why = reason;
    return false;
}

std::int64_t cpio_reader::read_data(unsigned char* to, std::size_t n)
{
    if (failed)
        return -1;
    if (data_left == 0) {
        if (!data_done && !finish_data())
            return -1;
        return 0;
    }
    const std::int64_t r = take(to, std::min<std::size_t>(n, data_left));
    if (r < 0) {
        source_failed();
        return -1;
    }
    if (r == 0 && n > 0) {
        fail("the archive ends at byte " + std::to_string(offset()) + ", inside " + current() + "'s data");
        return -1;
    }
    const auto k = static_cast<std::size_t>(r);
    if (summed)
        sum = cpio_check(sum, to, k);
    data_left -= static_cast<std::uint32_t>(k);
    // A failure after the last byte (a wrong sum, the padding cut off) is
    // the next call's to report: these bytes are good.
    if (data_left == 0)
        finish_data();
    return r;
}

const std::string& cpio_reader::data_padding() const { return padding; }

const std::string& cpio_reader::gap() const { return passed; }

const std::string& cpio_reader::why() const { return reason; }

std::uint32_t cpio_reader::count() const { return entries; }

std::int64_t cpio_reader::position() const { return taken; }

std::string cpio_header(const cpio_entry& e)
{
    if (e.name.size() > cpio_max_name || e.name.find('\0') != std::string::npos)
        return {};
    const auto namesize = static_cast<std::uint32_t>(e.name.size() + 1);
    std::string h = e.crc ? magic_crc : magic_plain;
    for (const auto field : entry_fields) {
        char hex[field_digits + 1];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(field ? e.*field : namesize));
        h.append(hex, field_digits);
    }
    h += e.name;
    h += '\0';
    h.append(pad_of(header_size + namesize), '\0');
    return h;
}

std::string cpio_padding(std::uint64_t n) { return std::string(pad_of(n), '\0'); }

std::uint32_t cpio_check(std::uint32_t sum, const unsigned char* p, std::size_t n)
{
    for (std::size_t k = 0; k < n; k++)
        sum += p[k];
    return sum;
}
