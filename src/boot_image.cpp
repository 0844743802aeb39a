// boot_image.cpp - reading an Android boot image's header, laying its parts out in pages, and its id
#include "boot_image.h"

#include "io.h"
#include "kinds.h"
#include "le.h"
#include "sha1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Where each version's header ends, and the page of versions 3 and 4.
constexpr std::size_t v0_header = 1632;
// Each of these is where the last field of that version stops: 1580 is the command line of version
// 3, 44 + 1536, and 1660 is the 8-byte DTB address of version 2, at 1652. read_boot_image refuses
// fewer bytes than this before it reads such a field.
constexpr std::size_t v1_header = 1648;
constexpr std::size_t v2_header = 1660;
constexpr std::size_t v3_header = 1580;
constexpr std::size_t v4_header = 1584;
constexpr std::uint32_t fixed_page = 4096;

// A NUL-terminated text field of at most `room` bytes.
std::string text(const unsigned char* p, std::size_t room)
{
    const auto* c = reinterpret_cast<const char*>(p);
    // A text that fills its field has no NUL after it, so the length is capped at the room and the
    // next field isn't read as part of it.
    return std::string(c, strnlen(c, room));
}

// The operating system's version and patch level, packed as
// A(7 bits).B(7).C(7), then the year since 2000 (7) and the month (4).
void os_fields(std::uint32_t v, boot_image& b)
{
    if (v == 0)
        return;
    // For example 0x16000153 splits into version 0x2c000, whose top seven bits are 11, and level
    // 0x153, which is year 21 and month 3: "11.0.0" and "2021-03". Either half may be zero alone,
    // and then only its own text stays empty.
    const std::uint32_t version = v >> 11;
    const std::uint32_t level = v & 0x7ff;
    if (version != 0)
        b.os_version = std::to_string(version >> 14 & 0x7f) + "." + std::to_string(version >> 7 & 0x7f) +
                       "." + std::to_string(version & 0x7f);
    if (level != 0) {
        const std::uint32_t month = level & 0xf;
        b.os_patch_level =
            std::to_string(2000 + (level >> 4)) + (month < 10 ? "-0" : "-") + std::to_string(month);
    }
}

// Rounds up, so 2049 bytes in pages of 2048 take 2 and 0 bytes take none. The page must not be 0,
// which layout_of makes sure of before it calls this.
std::uint64_t pages(std::uint64_t size, std::uint64_t page) { return (size + page - 1) / page; }

std::string hex32(std::uint64_t v)
{
    char s[24];
    std::snprintf(s, sizeof s, "0x%08llx", static_cast<unsigned long long>(v));
    return s;
}

} // namespace

bool read_boot_image(const unsigned char* head, std::size_t n, boot_image& b)
{
    // The version sits at offset 40 in every layout, so 44 bytes are enough to learn which of the
    // layouts below applies.
    if (n < 44 || std::memcmp(head, "ANDROID!", 8) != 0)
        return false;
    // Clears what an earlier read left, since only the fields this version has are set below. A
    // false return after this point leaves b with little more than its version, so its contents
    // count only on true.
    b = {};
    b.header_version = le32(head + 40);
    // A version above 4 is read here as if it were 4; layout_of later gives no parts for it.
    if (b.header_version >= 3) {
        if (n < (b.header_version >= 4 ? v4_header : v3_header))
            return false;
        b.page_size = fixed_page;
        b.kernel_size = le32(head + boot_field::kernel_size);
        b.ramdisk_size = le32(head + boot_field::v3_ramdisk_size);
        os_fields(le32(head + 16), b);
        b.cmdline = text(head + boot_field::v3_cmdline, boot_field::v3_cmdline_room);
        if (b.header_version >= 4)
            b.signature_size = le32(head + boot_field::signature_size);
        return true;
    }
    // A header cut inside the fields its version adds is no header: its
    // sizes there would read as zeros.
    const std::size_t whole = b.header_version == 0   ? v0_header
                              : b.header_version == 1 ? v1_header
                                                      : v2_header;
    if (n < whole)
        return false;
    b.kernel_size = le32(head + boot_field::kernel_size);
    b.kernel_addr = le32(head + 12);
    b.ramdisk_size = le32(head + boot_field::ramdisk_size);
    b.ramdisk_addr = le32(head + 20);
    b.second_size = le32(head + boot_field::second_size);
    b.second_addr = le32(head + 28);
    b.tags_addr = le32(head + 32);
    b.page_size = le32(head + 36);
    b.has_addresses = true;
    os_fields(le32(head + 44), b);
    b.name = text(head + 48, 16);
    b.cmdline = text(head + boot_field::cmdline, boot_field::cmdline_room) +
                text(head + boot_field::extra_cmdline, boot_field::extra_room);
    std::memcpy(b.id.data(), head + boot_field::id, b.id.size());
    if (b.header_version >= 1) {
        b.recovery_dtbo_size = le32(head + boot_field::recovery_dtbo_size);
        // Kept as the header says it; layout_of places the recovery DTBO by counting pages and
        // doesn't use this offset.
        b.recovery_dtbo_offset = le64(head + boot_field::recovery_dtbo_offset);
    }
    if (b.header_version >= 2) {
        b.dtb_size = le32(head + boot_field::dtb_size);
        b.dtb_addr = le64(head + 1652);
    }
    return true;
}

bool read_boot_image(const part_bytes& p, boot_image& b)
{
    unsigned char head[kind_bytes];
    // Clamped while still signed, so a negative size becomes 0 and the read stays inside both the
    // partition and the buffer.
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(p.held, 0, kind_bytes));
    const ssize_t got = pread_full(p.fd, head, n, p.start);
    // The sign is tested before the cast, which would turn a failed read's negative result into a
    // huge length. A short read is passed on as it is, and the header check decides whether it
    // suffices.
    return got > 0 && read_boot_image(head, static_cast<std::size_t>(got), b);
}

// Versions 0 to 2 state their own page size, which can be any number, 0 included, so this comes
// before any rounding to pages.
bool known_page_size(std::uint32_t page)
{
    return page == 2048 || page == 4096 || page == 8192 || page == 16384;
}

boot_layout layout_of(const boot_image& b)
{
    boot_layout l;
    const std::uint64_t p = b.page_size;
    if (b.header_version > 4 || !known_page_size(b.page_size))
        return l;
    struct named {
        const char* what;
        const char* key;
        std::uint32_t size;
    };
    // The order here is the order on the pages and also the order in which id_of hashes, so moving
    // an entry changes both.
    std::vector<named> sizes = {{"kernel", "kernel", b.kernel_size}, {"ramdisk", "ramdisk", b.ramdisk_size}};
    if (b.header_version < 3) {
        sizes.push_back({"second stage", "second", b.second_size});
        if (b.header_version >= 1)
            sizes.push_back({"recovery DTBO", "recovery_dtbo", b.recovery_dtbo_size});
        if (b.header_version >= 2)
            sizes.push_back({"DTB", "dtb", b.dtb_size});
    } else if (b.header_version == 4) {
        sizes.push_back({"signature", "signature", b.signature_size});
    }
    // 32-bit sizes rounded to pages of at most 16 KiB, six of them: far
    // below 2^64.
    l.end = p;
    // With pages of 2048, a kernel of 5000 bytes starts at 2048 and takes three pages, a ramdisk
    // of 100 starts at 8192, and the end is 10240. An empty part is still listed, at the place
    // where the next one starts.
    for (const named& n : sizes) {
        l.parts.push_back({n.what, n.key, l.end, n.size});
        l.end += pages(n.size, p) * p;
    }
    return l;
}

const boot_part* part_of(const boot_layout& l, const std::string& key)
{
    // The key is compared by its characters. The pointer returned leads into l.parts, so the
    // layout must outlive it.
    for (const boot_part& x : l.parts)
        if (key == x.key)
            return &x;
    return nullptr;
}

bool id_of(const part_bytes& p, const boot_layout& l, std::array<std::uint8_t, 20>& id)
{
    sha1 h;
    std::vector<unsigned char> buf(64 << 10);
    for (const boot_part& x : l.parts) {
        for (std::uint32_t done = 0; done < x.size;) {
            const auto n = std::min<std::size_t>(buf.size(), x.size - done);
            const std::uint64_t at = x.at + done;
            // Checked against the partition's own size, because the file behind it may go on with
            // other data that a read would accept.
            if (at + n > static_cast<std::uint64_t>(p.held) ||
                pread_full(p.fd, buf.data(), n, p.start + static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                return false;
            h.add(buf.data(), n);
            done += static_cast<std::uint32_t>(n);
        }
        unsigned char size[4];
        put_le32(size, x.size);
        h.add(size, sizeof size);
    }
    // Set only once every part has been read, so a false return leaves the caller's id as it was.
    id = h.digest();
    return true;
}

std::vector<std::pair<std::string, std::string>> fields_of(const boot_image& b)
{
    std::vector<std::pair<std::string, std::string>> all = {
        {"header version", std::to_string(b.header_version)}, {"page size", std::to_string(b.page_size)}};
    if (b.has_addresses) {
        // mkbootimg takes a base and offsets from it; with the kernel at its
        // default offset, the base is where the kernel goes less that.
        const std::uint32_t base = static_cast<std::uint32_t>(b.kernel_addr) - default_kernel_offset;
        // Subtraction wraps at 32 bits, so base plus offset gives the low 32 bits of the address
        // again even where the address lies below the base. A kernel at 0x10008000 gives base
        // 0x10000000, and a ramdisk at 0x11000000 then has offset 0x01000000.
        const auto offset = [&](std::uint64_t at) { return hex32(static_cast<std::uint32_t>(at - base)); };
        all.emplace_back("base", hex32(base));
        all.emplace_back("kernel offset", offset(b.kernel_addr));
        all.emplace_back("ramdisk offset", offset(b.ramdisk_addr));
        all.emplace_back("second offset", offset(b.second_addr));
        all.emplace_back("tags offset", offset(b.tags_addr));
        if (b.header_version >= 2)
            all.emplace_back("dtb offset", offset(b.dtb_addr));
        all.emplace_back("board", b.name);
    }
    all.emplace_back("os version", b.os_version);
    all.emplace_back("os patch level", b.os_patch_level);
    return all;
}

std::string boot_misfit(const boot_image& b, std::int64_t held)
{
    using std::to_string;
    if (b.header_version > 4)
        return "";
    if (!known_page_size(b.page_size))
        return "a page size of " + to_string(b.page_size) + " bytes, which mkbootimg never writes";
    // The version and page size have passed by now, so the layout has its parts and its end is at
    // least one page.
    const boot_layout l = layout_of(b);
    std::string listed = "the header";
    for (const boot_part& x : l.parts)
        if (x.size != 0)
            listed += std::string(", ") + x.what + " " + to_string(x.size);
    // The end includes the padding of the last part, so a partition cut inside that padding is a
    // misfit even though it holds every byte of the parts.
    if (l.end <= static_cast<std::uint64_t>(held))
        return "";
    return "its parts need " + to_string(l.end) + " bytes (" + listed + ", in " + to_string(b.page_size) +
           "-byte pages), more than the partition's " + to_string(held);
}
