// boot_image.h - the Android boot image's header: its fields, where its parts lie in pages, whether they fit
// its partition, and the id it keeps of them
#pragma once

#include "partition.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// Where the fields lie that a rebuild sets afresh, and how long the texts
/// may be.
namespace boot_field {
constexpr std::size_t kernel_size = 8;
/// Versions 0 to 2.
constexpr std::size_t ramdisk_size = 16;
constexpr std::size_t ramdisk_addr = 20;
constexpr std::size_t second_size = 24;
constexpr std::size_t second_addr = 28;
constexpr std::size_t cmdline = 64;
constexpr std::size_t cmdline_room = 512;
constexpr std::size_t id = 576;
constexpr std::size_t id_room = 32;
constexpr std::size_t extra_cmdline = 608;
constexpr std::size_t extra_room = 1024;
constexpr std::size_t recovery_dtbo_size = 1632;
constexpr std::size_t recovery_dtbo_offset = 1636;
constexpr std::size_t dtb_size = 1648;
/// Versions 3 and 4.
constexpr std::size_t v3_ramdisk_size = 12;
constexpr std::size_t v3_cmdline = 44;
constexpr std::size_t v3_cmdline_room = 1536;
constexpr std::size_t signature_size = 1580;
} // namespace boot_field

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
    /// Versions 0 to 2: the SHA-1 kept of the parts (the rest of its 32
    /// bytes is zeros where mkbootimg wrote it), and where version 1 and 2
    /// say their recovery DTBO lies.
    std::array<std::uint8_t, 20> id{};
    std::uint64_t recovery_dtbo_offset = 0;
};

/// The header of the boot image in the n leading bytes of a partition.
/// False where they don't begin with "ANDROID!" or end before the header.
bool read_boot_image(const unsigned char* head, std::size_t n, boot_image& b);

/// One part of a boot image where mkbootimg lays it out: how messages name
/// it, where it starts in the partition and its size.
struct boot_part {
    const char* what;
    /// As a layer names it: "kernel", "ramdisk", "second", "recovery_dtbo",
    /// "dtb", "signature".
    const char* key;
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

/// The boot image's header in partition p, where it has one there whole:
/// read from its first bytes. False otherwise.
bool read_boot_image(const part_bytes& p, boot_image& b);

/// The part of layout l that `key` names, or null where the version has none.
const boot_part* part_of(const boot_layout& l, const std::string& key);

/// The id a header of versions 0 to 2 keeps of the parts in p laid out as l,
/// as mkbootimg makes it: SHA-1 over each part's bytes followed by its size
/// as a 32-bit little-endian number, every part the version has, an empty
/// one included. False where the image holds fewer bytes than l says.
bool id_of(const part_bytes& p, const boot_layout& l, std::array<std::uint8_t, 20>& id);

/// The header's fields as text, for a comparison or the listing: version,
/// page size, addresses (base and offsets as mkbootimg takes them), board
/// name, OS version and patch level; the parts' sizes are the parts' own.
std::vector<std::pair<std::string, std::string>> fields_of(const boot_image& b);

/// mkbootimg's defaults, which the base is found by: the kernel's offset
/// from the base.
constexpr std::uint32_t default_kernel_offset = 0x00008000;

/// Why the boot image can't be whole in `held` bytes, as one phrase: a page
/// size mkbootimg never writes, or the header, kernel, ramdisk, second stage,
/// recovery DTBO, DTB and signature, each rounded up to whole pages as
/// mkbootimg lays them out, needing more than that. Empty where they fit, and
/// for a header version it doesn't know (it can't tell).
std::string boot_misfit(const boot_image& b, std::int64_t held);
