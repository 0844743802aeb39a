// image_builder.h - crafted images for the tests and the demo
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

inline constexpr std::int64_t mib = 1 << 20;

/// The names of the standard layout's seven partitions, in order.
inline const std::vector<std::string> std_names = {"mbr-xboot.bin", "boot.img",  "recovery.img", "system.img",
                                                   "userdata.img",  "cache.bin", "vfat.bin"};

/// Content that differs from partition to partition and from byte to byte,
/// so a misplaced or repeated chunk shows up in a comparison.
inline bytes pattern(std::size_t size, unsigned seed)
{
    bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

/// A master boot record of disk 1234abcd with one Linux partition, which
/// libblkid reports as a "dos" partition table.
inline bytes mbr_sector()
{
    bytes b(512);
    const unsigned char disk_id[] = {0xcd, 0xab, 0x34, 0x12};
    // Boot flag, CHS start, type 0x83, CHS end, first sector 2048, 8192 sectors.
    const unsigned char entry[] = {0x00, 0x20, 0x21, 0x00, 0x83, 0x45, 0x05, 0x00,
                                   0x00, 0x08, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00};
    std::copy(std::begin(disk_id), std::end(disk_id), b.begin() + 440);
    std::copy(std::begin(entry), std::end(entry), b.begin() + 446);
    b[510] = 0x55;
    b[511] = 0xaa;
    return b;
}

/// Lays partitions out back to back after the header and fills in every field
/// to match; each setter then states only what a case does differently.
struct image_builder {
    std::vector<bytes> parts;
    std::string magic{"WUG", 3};
    unsigned char terminator = 0;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> total;
    std::uint32_t words[2] = {0, 0};
    // Bytes between the header and the first partition.
    bytes lead;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
    // Bytes cut off the end of the file (negative: zero bytes added).
    long trim = 0;

    /// Seven partitions of small, distinct sizes: the standard layout.
    static image_builder standard()
    {
        image_builder b;
        const std::size_t sizes[] = {512, 3000, 2048, 10000, 1023, 1, 4096};
        for (unsigned i = 0; i < 7; i++)
            b.parts.push_back(pattern(sizes[i], i));
        return b;
    }

    /// Partitions of the sizes given, with content seeded from first_seed on.
    static image_builder sized(const std::vector<std::size_t>& sizes, unsigned first_seed = 100)
    {
        image_builder b;
        for (unsigned i = 0; i < sizes.size(); i++)
            b.parts.push_back(pattern(sizes[i], first_seed + i));
        return b;
    }

    image_builder& with_magic(std::string m, unsigned char t = 0)
    {
        magic = std::move(m);
        terminator = t;
        return *this;
    }
    image_builder& with_count(std::uint32_t n)
    {
        count = n;
        return *this;
    }
    image_builder& with_total(std::uint32_t n)
    {
        total = n;
        return *this;
    }
    image_builder& with_offset(std::uint32_t i, std::uint32_t at)
    {
        offsets.emplace_back(i, at);
        return *this;
    }
    /// The two words at offsets 8 and 12, which the tools don't interpret.
    image_builder& with_words(std::uint32_t w8, std::uint32_t w12)
    {
        words[0] = w8;
        words[1] = w12;
        return *this;
    }
    image_builder& with_lead(bytes b)
    {
        lead = std::move(b);
        return *this;
    }
    image_builder& cut(long n)
    {
        trim = n;
        return *this;
    }

    /// Where partition i starts in the laid-out file.
    std::size_t start(std::size_t i) const
    {
        std::size_t at = 1928 + lead.size();
        for (std::size_t k = 0; k < i; k++)
            at += parts[k].size();
        return at;
    }

    bytes build() const
    {
        bytes img(1928);
        img.insert(img.end(), lead.begin(), lead.end());
        for (std::size_t i = 0; i < parts.size(); i++) {
            if (i < 477)
                put(img, 20 + 4 * i, static_cast<std::uint32_t>(start(i)));
            img.insert(img.end(), parts[i].begin(), parts[i].end());
        }
        for (auto [i, at] : offsets)
            put(img, 20 + 4 * std::size_t{i}, at);
        for (std::size_t i = 0; i < 3 && i < magic.size(); i++)
            img[i] = static_cast<unsigned char>(magic[i]);
        img[3] = terminator;
        put(img, 4, count.value_or(static_cast<std::uint32_t>(parts.size())));
        put(img, 8, words[0]);
        put(img, 12, words[1]);
        put(img, 16, total.value_or(static_cast<std::uint32_t>(img.size())));
        if (trim >= 0)
            img.resize(img.size() - static_cast<std::size_t>(trim));
        else
            img.resize(img.size() + static_cast<std::size_t>(-trim));
        return img;
    }

    void write(const std::string& path) const
    {
        const bytes img = build();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }

  private:
    static void put(bytes& img, std::size_t at, std::uint32_t v)
    {
        for (int k = 0; k < 4; k++)
            img[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
    }
};

/// The tables of cases' shorthand: partitions of the sizes given.
inline image_builder sized(const std::vector<std::size_t>& sizes, unsigned first_seed = 100)
{
    return image_builder::sized(sizes, first_seed);
}
