// sha1.h - SHA-1, for the id a boot image header keeps of its parts
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

/// SHA-1 of bytes given in pieces of any size. A boot image keeps it as an id of its parts: a
/// checksum, not a seal. SHA-1 has known collisions, and nothing relies on it for security.
class sha1 {
  public:
    sha1();
    /// n more bytes; none once the digest has been taken.
    void add(const void* p, std::size_t n);
    /// The digest; the object may not be added to afterwards (a later call gives the same digest).
    std::array<std::uint8_t, 20> digest();

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 5> state;
    std::array<std::uint8_t, 64> pending{};
    std::size_t held = 0;
    std::uint64_t length = 0;
    bool finished = false;
    std::array<std::uint8_t, 20> result{};
};
