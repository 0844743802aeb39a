// boot_write.cpp - a boot image written again from its original's header with parts replaced, as mkbootimg
// lays one out: every field that follows from the layout made afresh, the rest of the header kept, and the
// partition's own length and what follows the parts kept
#include "boot_image.h"
#include "boot_layer.h"
#include "copy.h"
#include "io.h"
#include "le.h"
#include "progress.h"
#include "ramdisk.h"
#include "sha1.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 1 << 20;

// What goes where a part was: a file, or for the ramdisk, its files
// changed; nothing for a part kept.
struct source {
    const layer_file* file = nullptr;
    std::vector<ramdisk_change> changes;
};

struct boot_out {
    int out;
    progress* shown;
    std::int64_t at = 0;
    sha1 id;
    rebuilt r;

    bool put(const unsigned char* p, std::size_t n)
    {
        if (!pwrite_full(out, p, n, at)) {
            r.failed = rebuilt::failure::out;
            r.err = errno;
            return false;
        }
        id.add(p, n);
        at += static_cast<std::int64_t>(n);
        if (shown)
            shown->add(static_cast<std::int64_t>(n));
        return true;
    }
    // n bytes of fd from `from`, the descriptor's side failing as `side`.
    bool copy(int fd, std::int64_t from, std::int64_t n, rebuilt::failure side)
    {
        std::vector<unsigned char> buf(static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece), std::max<std::int64_t>(n, 1))));
        for (std::int64_t done = 0; done < n;) {
            const auto k = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), n - done));
            errno = 0;
            if (pread_full(fd, buf.data(), k, from + done) != static_cast<ssize_t>(k)) {
                r.failed = side;
                r.err = errno;
                return false;
            }
            if (!put(buf.data(), k))
                return false;
            done += static_cast<std::int64_t>(k);
        }
        return true;
    }
    bool pad(std::uint32_t page)
    {
        static const unsigned char zeros[16384] = {};
        const auto n = static_cast<std::size_t>((page - at % page) % page);
        if (n == 0)
            return true;
        // Padding counts toward no part's id.
        if (!pwrite_full(out, zeros, n, at)) {
            r.failed = rebuilt::failure::out;
            r.err = errno;
            return false;
        }
        at += static_cast<std::int64_t>(n);
        return true;
    }
};

// Whether n bytes of a and b from their offsets are the same.
bool same_bytes(int a, std::int64_t at_a, int b, std::int64_t at_b, std::int64_t n)
{
    std::vector<unsigned char> x(piece);
    std::vector<unsigned char> y(piece);
    for (std::int64_t done = 0; done < n;) {
        const auto k =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), n - done));
        if (pread_full(a, x.data(), k, at_a + done) != static_cast<ssize_t>(k) ||
            pread_full(b, y.data(), k, at_b + done) != static_cast<ssize_t>(k) ||
            std::memcmp(x.data(), y.data(), k) != 0)
            return false;
        done += static_cast<std::int64_t>(k);
    }
    return true;
}

rebuilt refused(const std::string& why, bool forced = false)
{
    rebuilt r;
    r.failed = rebuilt::failure::refused;
    r.forced = forced;
    r.why = why;
    return r;
}

// The command line FILE holds: its text, one trailing newline dropped;
// refused where the header has no room for it or it is not one line.
std::optional<std::string> cmdline_of(const layer_file& f, const boot_image& b, rebuilt& r)
{
    const std::size_t room = b.header_version >= 3 ? boot_field::v3_cmdline_room
                                                   : boot_field::cmdline_room + boot_field::extra_room;
    std::string text(
        static_cast<std::size_t>(std::min<std::int64_t>(f.length, static_cast<std::int64_t>(room) + 2)),
        '\0');
    if (pread_full(f.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        r.failed = rebuilt::failure::file;
        r.err = errno;
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '\n' && f.length == static_cast<std::int64_t>(text.size()))
        text.pop_back();
    const std::string version = "a version " + std::to_string(b.header_version) + " header";
    if (f.length > static_cast<std::int64_t>(room) + 1 || text.size() > room) {
        r = refused(f.file + " holds a command line of " + std::to_string(f.length) +
                    " bytes, more than the " + std::to_string(room) + " " + version + " has room for");
        return std::nullopt;
    }
    if (text.find('\0') != std::string::npos)
        r = refused(f.file + " holds a NUL byte, which no command line may");
    else if (text.find('\n') != std::string::npos)
        r = refused(f.file + " holds more than one line: a command line is one");
    if (r.failed != rebuilt::failure::none)
        return std::nullopt;
    return text;
}

// Sets the command line fields as mkbootimg splits it: versions 0 to 2 take
// its first 512 bytes, then up to 1024 more in the extra field; versions 3
// and 4 take 1536 in one. Whatever a field does not fill is NUL.
void put_cmdline(std::vector<unsigned char>& head, const boot_image& b, const std::string& text)
{
    const auto field = [&](std::size_t at, std::size_t room, const std::string& t) {
        std::fill_n(head.begin() + static_cast<std::ptrdiff_t>(at), room, 0);
        std::copy(t.begin(), t.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (b.header_version >= 3) {
        field(boot_field::v3_cmdline, boot_field::v3_cmdline_room, text);
        return;
    }
    field(boot_field::cmdline, boot_field::cmdline_room, text.substr(0, boot_field::cmdline_room));
    field(boot_field::extra_cmdline, boot_field::extra_room,
          text.size() > boot_field::cmdline_room ? text.substr(boot_field::cmdline_room) : "");
}

// mkbootimg gives an empty ramdisk or second stage the address 0, whatever
// base and offset it was given (versions 0 to 2).
void clear_empty_addresses(std::vector<unsigned char>& head, std::uint32_t ramdisk, std::uint32_t second)
{
    if (ramdisk == 0)
        put_le32(head.data() + boot_field::ramdisk_addr, 0);
    if (second == 0)
        put_le32(head.data() + boot_field::second_addr, 0);
}

// The first non-zero byte of p from `from`, or -1 where there is none: what
// follows a boot image's parts in its partition that is more than padding
// (a signature, a footer).
std::int64_t first_data(const part_bytes& p, std::int64_t from)
{
    std::vector<unsigned char> buf(piece);
    for (std::int64_t at = from; at < p.held;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), p.held - at));
        if (pread_full(p.fd, buf.data(), n, p.start + at) != static_cast<ssize_t>(n))
            return at;
        const auto* hit = std::find_if(buf.data(), buf.data() + n, [](unsigned char c) { return c != 0; });
        if (hit != buf.data() + n)
            return at + (hit - buf.data());
        at += static_cast<std::int64_t>(n);
    }
    return -1;
}

// The replacements each part takes, and the command line where it is
// replaced; false with r set where one is refused.
bool gather(const std::vector<layer_file>& files, const boot_image& b, const boot_layout& old,
            std::vector<source>& sources, std::optional<std::string>& cmdline, rebuilt& r)
{
    for (const layer_file& f : files) {
        const std::string suffix = f.of->suffix;
        if (suffix == ".cmdline") {
            cmdline = cmdline_of(f, b, r);
            if (!cmdline)
                return false;
            continue;
        }
        const std::string key = suffix == ".ramdisk/" ? "ramdisk" : suffix.substr(1);
        const auto x = std::find_if(old.parts.begin(), old.parts.end(),
                                    [&](const boot_part& part) { return key == part.key; });
        if (x == old.parts.end()) {
            r = refused(f.file + ": a version " + std::to_string(b.header_version) + " header has no " + key);
            return false;
        }
        source& s = sources[static_cast<std::size_t>(x - old.parts.begin())];
        if (suffix == ".ramdisk/") {
            struct stat st;
            const std::uint32_t mode = fstat(f.fd, &st) == 0 ? st.st_mode : 0644;
            s.changes.push_back({f.inside, f.fd, f.length, mode});
        } else {
            s.file = &f;
        }
    }
    return true;
}

// Part x written where o stands, from its source: a file, the ramdisk with
// its files changed, or the original's bytes. `changed` is set where its
// bytes differ from the original's.
bool write_part(boot_out& o, const part_bytes& p, const boot_part& x, const source& s, bool& changed)
{
    const std::int64_t at = p.start + static_cast<std::int64_t>(x.at);
    if (s.file) {
        if (s.file->length > 0xffffffff) {
            o.r = refused(s.file->file + " is " + byte_count(s.file->length) +
                          ", more than a boot image's 32-bit sizes can say");
            return false;
        }
        changed = changed || s.file->length != x.size || !same_bytes(s.file->fd, 0, p.fd, at, x.size);
        return o.copy(s.file->fd, 0, s.file->length, rebuilt::failure::file);
    }
    if (s.changes.empty())
        return o.copy(p.fd, at, x.size, rebuilt::failure::original);
    const part_bytes ramdisk{p.fd, at, x.size};
    const ramdisk_rewritten w = rewrite_ramdisk(
        ramdisk, s.changes, [&](const unsigned char* data, std::size_t n) { return o.put(data, n); });
    if (o.r.failed != rebuilt::failure::none)
        return false;
    if (w.refused) {
        o.r = refused(w.why);
        return false;
    }
    if (!w.ok) {
        o.r.failed = rebuilt::failure::original;
        o.r.why = "its ramdisk: " + w.why;
        return false;
    }
    changed = changed || w.changed;
    // Nothing changed: the ramdisk's stored bytes as they are.
    return w.changed || o.copy(p.fd, ramdisk.start, x.size, rebuilt::failure::original);
}

// The header's fields that follow from the new parts' sizes (`size_of` a
// part's key) and their id; the rest of the header kept.
template <class Size>
void put_layout(std::vector<unsigned char>& head, const boot_image& b, Size size_of, sha1& id)
{
    put_le32(head.data() + boot_field::kernel_size, size_of("kernel"));
    if (b.header_version >= 3) {
        put_le32(head.data() + boot_field::v3_ramdisk_size, size_of("ramdisk"));
        if (b.header_version >= 4)
            put_le32(head.data() + boot_field::signature_size, size_of("signature"));
        return;
    }
    put_le32(head.data() + boot_field::ramdisk_size, size_of("ramdisk"));
    put_le32(head.data() + boot_field::second_size, size_of("second"));
    clear_empty_addresses(head, size_of("ramdisk"), size_of("second"));
    if (b.header_version >= 1) {
        const std::uint32_t dtbo = size_of("recovery_dtbo");
        put_le32(head.data() + boot_field::recovery_dtbo_size, dtbo);
        // mkbootimg says where the recovery DTBO lies where there is one.
        std::uint64_t at = 0;
        if (dtbo > 0) {
            boot_image now = b;
            now.kernel_size = size_of("kernel");
            now.ramdisk_size = size_of("ramdisk");
            now.second_size = size_of("second");
            now.recovery_dtbo_size = dtbo;
            const boot_layout laid = layout_of(now);
            at = part_of(laid, "recovery_dtbo")->at;
        }
        put_le32(head.data() + boot_field::recovery_dtbo_offset, static_cast<std::uint32_t>(at));
        put_le32(head.data() + boot_field::recovery_dtbo_offset + 4, static_cast<std::uint32_t>(at >> 32));
    }
    if (b.header_version >= 2)
        put_le32(head.data() + boot_field::dtb_size, size_of("dtb"));
    const std::array<std::uint8_t, 20> digest = id.digest();
    std::fill_n(head.begin() + boot_field::id, boot_field::id_room, 0);
    std::copy(digest.begin(), digest.end(), head.begin() + boot_field::id);
}

// The partition's own length: where the original is longer than its parts
// (padding to the device's partition, a signature or footer after them),
// the new image keeps it, and what is not zeros there stays where it was.
// The new parts end at `end`; r's size is set, or it is refused.
void keep_length(const part_bytes& p, const boot_layout& old, std::int64_t end, bool force, int out,
                 rebuilt& r)
{
    r.size = end;
    if (p.held <= static_cast<std::int64_t>(old.end))
        return;
    const std::int64_t data = first_data(p, static_cast<std::int64_t>(old.end));
    const std::int64_t room = data < 0 ? p.held : data;
    if (end > room && !force) {
        const std::string takes = "the new boot image takes " + byte_count(end) + ", more than ";
        r = refused(data < 0
                        ? takes + "the partition's " + byte_count(p.held)
                        : takes + "the " + byte_count(room) +
                              " before the bytes after the old one's parts (a signature, a footer) at byte " +
                              std::to_string(data),
                    true);
        return;
    }
    const std::int64_t tail_at = std::max(end, room);
    r.size = data < 0 ? std::max(end, p.held) : tail_at + (p.held - data);
    if (data < 0)
        return;
    std::vector<unsigned char> buf(piece);
    for (std::int64_t at = data; at < p.held;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), p.held - at));
        if (pread_full(p.fd, buf.data(), n, p.start + at) != static_cast<ssize_t>(n) ||
            !pwrite_full(out, buf.data(), n, tail_at + (at - data))) {
            r.failed = rebuilt::failure::out;
            r.err = errno;
            return;
        }
        at += static_cast<std::int64_t>(n);
    }
    r.warning = "the " + byte_count(p.held - data) +
                " after its parts stay where they were: a signature among them over the old contents "
                "won't match the new ones";
}

// The partition as it was, its id stale or not.
rebuilt unchanged(const part_bytes& p, int out)
{
    rebuilt r;
    const copy_result c = copy_range(p.fd, p.start, out, p.held);
    if (c.failed != copy_result::failure::none || c.copied < p.held) {
        r.failed =
            c.failed == copy_result::failure::write ? rebuilt::failure::out : rebuilt::failure::original;
        r.err = c.err;
        return r;
    }
    r.size = p.held;
    return r;
}

} // namespace

rebuilt rebuild_boot(const part_bytes& p, const std::vector<layer_file>& files, bool force, int out,
                     progress* shown)
{
    rebuilt r;
    boot_image b;
    if (!read_boot_image(p, b) || !boot_misfit(b, p.held).empty()) {
        r.failed = rebuilt::failure::original;
        r.err = EIO;
        return r;
    }
    const boot_layout old = layout_of(b);
    std::vector<source> sources(old.parts.size());
    std::optional<std::string> cmdline;
    if (!gather(files, b, old, sources, cmdline, r))
        return r;

    std::vector<unsigned char> head(b.page_size);
    if (pread_full(p.fd, head.data(), head.size(), p.start) != static_cast<ssize_t>(head.size())) {
        r.failed = rebuilt::failure::original;
        r.err = errno;
        return r;
    }
    // The header page is written last, once the sizes and the id are known.
    boot_out o{out, shown, b.page_size, {}, {}};
    bool changed = cmdline && *cmdline != b.cmdline;
    std::vector<std::uint32_t> sizes;
    for (std::size_t k = 0; k < old.parts.size(); k++) {
        const std::int64_t start = o.at;
        if (!write_part(o, p, old.parts[k], sources[k], changed))
            return o.r;
        const std::int64_t size = o.at - start;
        if (size > 0xffffffff)
            return refused("the new " + std::string(old.parts[k].what) + " is " + byte_count(size) +
                           ", more than a boot image's 32-bit sizes can say");
        sizes.push_back(static_cast<std::uint32_t>(size));
        unsigned char le[4];
        put_le32(le, static_cast<std::uint32_t>(size));
        o.id.add(le, sizeof le);
        if (!o.pad(b.page_size))
            return o.r;
    }
    if (!changed)
        return unchanged(p, out);

    const auto size_of = [&](const char* key) {
        for (std::size_t k = 0; k < old.parts.size(); k++)
            if (std::strcmp(old.parts[k].key, key) == 0)
                return sizes[k];
        return std::uint32_t{0};
    };
    put_layout(head, b, size_of, o.id);
    if (cmdline)
        put_cmdline(head, b, *cmdline);
    if (!pwrite_full(out, head.data(), head.size(), 0)) {
        r.failed = rebuilt::failure::out;
        r.err = errno;
        return r;
    }
    keep_length(p, old, o.at, force, out, r);
    if (r.failed == rebuilt::failure::none && ftruncate(out, r.size) != 0) {
        r.failed = rebuilt::failure::out;
        r.err = errno;
    }
    return r;
}
