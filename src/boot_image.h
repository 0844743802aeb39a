// boot_image.h - the Android boot image's header, and whether what it lists fits its partition
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The header's fields, for the header versions mkbootimg writes (0 to 4);
/// a field a version lacks is 0 or empty.
struct boot_image {
    std::uint32_t header_version = 0;
    /// Fixed at 4096 from version 3 on, where the header no longer says it.
    std::uint32_t page_size = 0;
    std::uint32_t kernel_size = 0;
    std::uint32_t ramdisk_size = 0;
    std::uint32_t second_size = 0;
    std::uint32_t recovery_dtbo_size = 0;
    std::uint32_t dtb_size = 0;
    std::uint32_t signature_size = 0;
    /// Load addresses, which versions 0 to 2 give.
    bool has_addresses = false;
    std::uint64_t kernel_addr = 0;
    std::uint64_t ramdisk_addr = 0;
    std::uint64_t second_addr = 0;
    std::uint64_t tags_addr = 0;
    std::uint64_t dtb_addr = 0;
    std::string name;
    /// The command line, the extra one appended where the header has one.
    std::string cmdline;
    /// "11.0.0" and "2021-03"; empty where the header leaves them out.
    std::string os_version;
    std::string os_patch_level;
};

/// The header of the boot image in the n leading bytes of a partition.
/// False where they don't begin with "ANDROID!" or end before the header.
bool read_boot_image(const unsigned char* head, std::size_t n, boot_image& b);

/// One part of a boot image where mkbootimg lays it out: how messages name
/// it, where it starts in the partition and its size.
struct boot_part {
    const char* what;
    std::uint64_t at;
    std::uint32_t size;
};

/// The parts the header's version has, in their order: the header takes a
/// page (its 4096 bytes from version 3 on), then each part follows on pages
/// of its own, padded to whole pages; a part of size 0 takes none. `end` is
/// where the last page ends. Empty where the page size is none mkbootimg
/// writes, or the version one it doesn't know.
struct boot_layout {
    std::vector<boot_part> parts;
    std::uint64_t end = 0;
};
boot_layout layout_of(const boot_image& b);

/// Whether a page size is one mkbootimg writes.
bool known_page_size(std::uint32_t page);

/// Why the boot image can't be whole in `held` bytes, as one phrase: a page
/// size mkbootimg never writes, or the header, kernel, ramdisk, second stage,
/// recovery DTBO, DTB and signature, each rounded up to whole pages as
/// mkbootimg lays them out, needing more than that. Empty where they fit, and
/// for a header version it doesn't know (it can't tell).
std::string boot_misfit(const boot_image& b, std::int64_t held);
