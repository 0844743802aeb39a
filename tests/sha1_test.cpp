// sha1_test.cpp - SHA-1 against the standard test vectors, and random data in random pieces against sha1sum
#include "sha1.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string sha1_hex(const std::array<std::uint8_t, 20>& d)
{
    std::string hex;
    for (const std::uint8_t b : d) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string sha1_of(const std::string& s)
{
    sha1 h;
    h.add(s.data(), s.size());
    return sha1_hex(h.digest());
}

TEST(sha1, the_standard_vectors_give_their_digests)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopq"
         "rstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [message, digest] : vectors)
        EXPECT_EQ(sha1_of(message), digest) << message.size() << " bytes";

    // A million 'a's a byte at a time, and in pieces that straddle blocks.
    sha1 bytewise;
    sha1 pieces;
    const std::string a(1000000, 'a');
    for (const char& c : a)
        bytewise.add(&c, 1);
    for (std::size_t at = 0; at < a.size(); at += 999)
        pieces.add(a.data() + at, std::min<std::size_t>(999, a.size() - at));
    EXPECT_EQ(sha1_hex(bytewise.digest()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex(pieces.digest()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(sha1, the_digest_is_taken_once_and_kept)
{
    sha1 h;
    h.add("abc", 3);
    const auto first = h.digest();
    h.add("more", 4);
    h.add(nullptr, 0);
    EXPECT_EQ(h.digest(), first);
    EXPECT_EQ(sha1_hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(sha1, random_data_in_random_pieces_matches_sha1sum)
{
    const std::string sha1sum = find_system_tool("sha1sum");
    if (sha1sum.empty())
        GTEST_SKIP() << "sha1sum is missing";
    sandbox box;
    // A fixed seed, so that a failure comes back as it was.
    std::mt19937 rng(20240611); // NOLINT(cert-msc51-cpp)
    // Lengths about the padding's edges (55 and 56 bytes, a block, two) and some large.
    for (const std::size_t size :
         {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 1000003}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        const fs::path file = box.dir / "data";
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        const auto [ok, said] = run_tool({sha1sum, file.string()}, box.logs / "sha1sum");
        ASSERT_TRUE(ok) << said;
        sha1 h;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at < size; pieces++) {
            // Mostly short pieces, now and then a long one or none at all.
            const std::size_t want = rng() % 8 == 0 ? rng() % 5000 : rng() % 130;
            const std::size_t n = std::min(want, size - at);
            h.add(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(sha1_hex(h.digest()), said.substr(0, 40)) << pieces << " pieces";
    }
}

} // namespace
