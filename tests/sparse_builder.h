// sparse_builder.h - Android sparse images for the tests, made chunk by chunk
#pragma once

#include "image_builder.h"

#include <cstdint>

// A sparse image made chunk by chunk, with the expanded bytes it stands for
// as libsparse expands them.
struct sparse_builder {
    std::uint32_t block = 16;
    std::uint16_t header_size = 28;
    std::uint16_t chunk_header_size = 12;
    bytes image, expanded;
    std::uint32_t chunks = 0;
    std::int64_t blocks_claimed = -1;
    /// The header's checksum of the expanded bytes, where it has one.
    bool checksum = false;

    static void put16(bytes& b, std::uint16_t v)
    {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    static void put32(bytes& b, std::uint32_t v)
    {
        for (int k = 0; k < 4; k++)
            b.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    sparse_builder& chunk(std::uint16_t type, std::uint32_t n, std::uint32_t total, const bytes& body)
    {
        put16(image, type);
        put16(image, 0);
        put32(image, n);
        put32(image, total);
        image.resize(image.size() + chunk_header_size - 12, 0);
        image.insert(image.end(), body.begin(), body.end());
        chunks++;
        return *this;
    }
    sparse_builder& raw(std::uint32_t n, unsigned seed)
    {
        const bytes data = pattern(std::size_t{n} * block, seed);
        chunk(0xcac1, n, chunk_header_size + n * block, data);
        expanded.insert(expanded.end(), data.begin(), data.end());
        return *this;
    }
    // Each block gets the word as often as it fits whole, then zeros.
    sparse_builder& fill(std::uint32_t n, std::uint32_t value)
    {
        bytes v;
        put32(v, value);
        chunk(0xcac2, n, chunk_header_size + 4, v);
        for (std::size_t k = 0; k < std::size_t{n} * block; k++)
            expanded.push_back(k % block < std::size_t{block} / 4 * 4 ? v[k % block % 4] : 0);
        return *this;
    }
    sparse_builder& hole(std::uint32_t n)
    {
        chunk(0xcac3, n, chunk_header_size, {});
        expanded.resize(expanded.size() + std::size_t{n} * block, 0);
        return *this;
    }
    // A checksum, of no particular bytes: libsparse passes over its block
    // count and its value.
    sparse_builder& crc(std::uint32_t n = 0)
    {
        bytes v;
        put32(v, 0x12345678);
        return chunk(0xcac4, n, chunk_header_size + 4, v);
    }
    // A checksum of the expanded bytes so far.
    sparse_builder& crc_so_far()
    {
        bytes v;
        put32(v, crc32(expanded));
        return chunk(0xcac4, 0, chunk_header_size + 4, v);
    }
    /// zlib's CRC-32, which libsparse writes.
    static std::uint32_t crc32(const bytes& b)
    {
        std::uint32_t c = 0xffffffff;
        for (const unsigned char v : b) {
            c ^= v;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
        }
        return ~c;
    }
    /// The whole image: its header, then the chunks.
    bytes build() const
    {
        bytes b;
        put32(b, 0xed26ff3a);
        put16(b, 1);
        put16(b, 0);
        put16(b, header_size);
        put16(b, chunk_header_size);
        put32(b, block);
        put32(b, blocks_claimed >= 0 ? static_cast<std::uint32_t>(blocks_claimed)
                                     : static_cast<std::uint32_t>(expanded.size() / block));
        put32(b, chunks);
        put32(b, checksum ? crc32(expanded) : 0);
        b.resize(header_size, 0);
        b.insert(b.end(), image.begin(), image.end());
        return b;
    }
};
