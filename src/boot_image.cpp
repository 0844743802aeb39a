// boot_image.cpp - reading an Android boot image's header and laying its parts out in pages
#include "boot_image.h"

#include "le.h"

#include <cstring>
#include <vector>

namespace {

// Where each version's header ends, and the page of versions 3 and 4.
constexpr std::size_t v0_header = 1632;
constexpr std::size_t v1_header = 1648;
constexpr std::size_t v2_header = 1660;
constexpr std::size_t v3_header = 1580;
constexpr std::size_t v4_header = 1584;
constexpr std::uint32_t fixed_page = 4096;

// A NUL-terminated text field of at most `room` bytes.
std::string text(const unsigned char* p, std::size_t room)
{
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, room));
}

// The operating system's version and patch level, packed as
// A(7 bits).B(7).C(7), then the year since 2000 (7) and the month (4).
void os_fields(std::uint32_t v, boot_image& b)
{
    if (v == 0)
        return;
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

std::uint64_t pages(std::uint64_t size, std::uint64_t page) { return (size + page - 1) / page; }

} // namespace

bool read_boot_image(const unsigned char* head, std::size_t n, boot_image& b)
{
    if (n < 44 || std::memcmp(head, "ANDROID!", 8) != 0)
        return false;
    b = {};
    b.header_version = le32(head + 40);
    if (b.header_version >= 3) {
        if (n < (b.header_version >= 4 ? v4_header : v3_header))
            return false;
        b.page_size = fixed_page;
        b.kernel_size = le32(head + 8);
        b.ramdisk_size = le32(head + 12);
        os_fields(le32(head + 16), b);
        b.cmdline = text(head + 44, 1536);
        if (b.header_version >= 4)
            b.signature_size = le32(head + 1580);
        return true;
    }
    // A header cut inside the fields its version adds is no header: its
    // sizes there would read as zeros.
    const std::size_t whole = b.header_version == 0   ? v0_header
                              : b.header_version == 1 ? v1_header
                                                      : v2_header;
    if (n < whole)
        return false;
    b.kernel_size = le32(head + 8);
    b.kernel_addr = le32(head + 12);
    b.ramdisk_size = le32(head + 16);
    b.ramdisk_addr = le32(head + 20);
    b.second_size = le32(head + 24);
    b.second_addr = le32(head + 28);
    b.tags_addr = le32(head + 32);
    b.page_size = le32(head + 36);
    b.has_addresses = true;
    os_fields(le32(head + 44), b);
    b.name = text(head + 48, 16);
    b.cmdline = text(head + 64, 512) + text(head + 608, 1024);
    if (b.header_version >= 1)
        b.recovery_dtbo_size = le32(head + 1632);
    if (b.header_version >= 2) {
        b.dtb_size = le32(head + 1648);
        b.dtb_addr = le64(head + 1652);
    }
    return true;
}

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
    std::vector<std::pair<const char*, std::uint32_t>> sizes = {{"kernel", b.kernel_size},
                                                                {"ramdisk", b.ramdisk_size}};
    if (b.header_version < 3) {
        sizes.emplace_back("second stage", b.second_size);
        if (b.header_version >= 1)
            sizes.emplace_back("recovery DTBO", b.recovery_dtbo_size);
        if (b.header_version >= 2)
            sizes.emplace_back("DTB", b.dtb_size);
    } else if (b.header_version == 4) {
        sizes.emplace_back("signature", b.signature_size);
    }
    // 32-bit sizes rounded to pages of at most 16 KiB, six of them: far
    // below 2^64.
    l.end = p;
    for (const auto& [what, size] : sizes) {
        l.parts.push_back({what, l.end, size});
        l.end += pages(size, p) * p;
    }
    return l;
}

std::string boot_misfit(const boot_image& b, std::int64_t held)
{
    using std::to_string;
    if (b.header_version > 4)
        return "";
    if (!known_page_size(b.page_size))
        return "a page size of " + to_string(b.page_size) + " bytes, which mkbootimg never writes";
    const boot_layout l = layout_of(b);
    std::string listed = "the header";
    for (const boot_part& x : l.parts)
        if (x.size != 0)
            listed += std::string(", ") + x.what + " " + to_string(x.size);
    if (l.end <= static_cast<std::uint64_t>(held))
        return "";
    return "its parts need " + to_string(l.end) + " bytes (" + listed + ", in " + to_string(b.page_size) +
           "-byte pages), more than the partition's " + to_string(held);
}
