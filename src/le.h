// le.h - little-endian fields at fixed offsets, as every format the toolkit reads stores them
#pragma once

#include <cstdint>

// Assembles and splits little-endian integers byte by byte, so neither the host's byte order nor
// the pointer's alignment matters; the caller must have 2, 4 or 8 bytes at p.
inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t le32(const unsigned char* p)
{
    // Widened before shifting, as a promoted int shifted by 24 could reach the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }

inline void put_le16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_le32(unsigned char* p, std::uint32_t v)
{
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<unsigned char>(v >> (8 * k));
}
