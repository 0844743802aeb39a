// sparse_test.cpp - the Android sparse chunk table: expanded bytes, holes, and tables that don't add up
#include "image_builder.h"
#include "sandbox.h"
#include "sparse.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A sparse image made chunk by chunk, with the expanded bytes it stands for.
struct sparse_builder {
    std::uint32_t block = 16;
    bytes image, expanded;
    std::uint32_t chunks = 0;
    std::int64_t blocks_claimed = -1;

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
    void chunk(std::uint16_t type, std::uint32_t n, std::uint32_t total, const bytes& body)
    {
        put16(image, type);
        put16(image, 0);
        put32(image, n);
        put32(image, total);
        image.insert(image.end(), body.begin(), body.end());
        chunks++;
    }
    sparse_builder& raw(std::uint32_t n, unsigned seed)
    {
        const bytes data = pattern(std::size_t{n} * block, seed);
        chunk(0xcac1, n, 12 + n * block, data);
        expanded.insert(expanded.end(), data.begin(), data.end());
        return *this;
    }
    sparse_builder& fill(std::uint32_t n, std::uint32_t value)
    {
        bytes v;
        put32(v, value);
        chunk(0xcac2, n, 16, v);
        for (std::size_t k = 0; k < std::size_t{n} * block; k++)
            expanded.push_back(v[k % 4]);
        return *this;
    }
    sparse_builder& hole(std::uint32_t n)
    {
        chunk(0xcac3, n, 12, {});
        expanded.resize(expanded.size() + std::size_t{n} * block, 0);
        return *this;
    }
    /// The whole image: its header, then the chunks.
    bytes build() const
    {
        bytes b;
        put32(b, 0xed26ff3a);
        put16(b, 1);
        put16(b, 0);
        put16(b, 28);
        put16(b, 12);
        put32(b, block);
        put32(b, blocks_claimed >= 0 ? static_cast<std::uint32_t>(blocks_claimed)
                                     : static_cast<std::uint32_t>(expanded.size() / block));
        put32(b, chunks);
        put32(b, 0);
        b.insert(b.end(), image.begin(), image.end());
        return b;
    }
};

// The sparse image written after a lead of other bytes, as a partition lies
// in an image; its descriptor.
struct partition_file {
    sandbox box;
    int fd = -1;
    static constexpr std::int64_t lead = 100;
    std::int64_t held = 0;
    explicit partition_file(const bytes& part)
    {
        bytes all = pattern(lead, 99);
        all.insert(all.end(), part.begin(), part.end());
        // Bytes after the partition that must never show.
        const bytes after = pattern(64, 98);
        all.insert(all.end(), after.begin(), after.end());
        std::ofstream(box.dir / "p", std::ios::binary)
            .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
        fd = open((box.dir / "p").c_str(), O_RDONLY);
        held = static_cast<std::int64_t>(part.size());
    }
    ~partition_file() { close(fd); }
};

bytes expand(const sparse_image& img, int fd, std::int64_t at, std::int64_t len)
{
    bytes b(static_cast<std::size_t>(len));
    const std::int64_t got =
        read_expanded(img, fd, partition_file::lead, reinterpret_cast<char*>(b.data()), len, at);
    b.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return b;
}

TEST(sparse, expands_raw_fill_and_holes_as_their_bytes)
{
    sparse_builder s;
    s.raw(3, 1).hole(4).fill(2, 0xdeadbeef).raw(1, 2).hole(1).fill(2, 0);
    partition_file f(s.build());
    EXPECT_TRUE(has_sparse_magic(f.fd, partition_file::lead, f.held));
    sparse_image img;
    std::string why;
    ASSERT_TRUE(read_sparse(f.fd, partition_file::lead, f.held, img, why)) << why;
    EXPECT_EQ(img.size, 13 * 16);
    EXPECT_EQ(expand(img, f.fd, 0, img.size), s.expanded);
    // Any range, across chunks, and past the end.
    for (std::int64_t at : {0, 5, 47, 48, 111, 150, 175, 200})
        for (std::int64_t len : {1, 7, 16, 70, 1000}) {
            const std::int64_t end = std::min<std::int64_t>(at + len, img.size);
            EXPECT_EQ(expand(img, f.fd, at, len), bytes(s.expanded.begin() + at, s.expanded.begin() + end))
                << at << "+" << len;
        }
    // Holes are the don't-care chunks and fills of zeros; the end is a hole.
    EXPECT_EQ(seek_expanded(img, 0, false), 0);
    EXPECT_EQ(seek_expanded(img, 0, true), 48);
    EXPECT_EQ(seek_expanded(img, 50, false), 112);
    EXPECT_EQ(seek_expanded(img, 113, true), 160);
    EXPECT_EQ(seek_expanded(img, 170, false), -1);
    EXPECT_EQ(seek_expanded(img, 170, true), 170);
    EXPECT_EQ(seek_expanded(img, 208, true), -1);
}

// A table that doesn't add up is refused with a reason, whatever it claims,
// and nothing past the partition is read.
TEST(sparse, refuses_a_table_that_does_not_add_up)
{
    struct bad_table {
        const char* what;
        std::function<bytes()> make;
        std::string why;
    };
    const std::vector<bad_table> cases = {
        {"more blocks than the header says",
         [] {
             sparse_builder s;
             s.raw(2, 1).blocks_claimed = 1;
             return s.build();
         },
         "the chunks hold more blocks than the header's 1"},
        {"fewer blocks than the header says",
         [] {
             sparse_builder s;
             s.raw(2, 1).blocks_claimed = 5;
             return s.build();
         },
         "the chunks hold 2 blocks, not the header's 5"},
        {"a chunk past the partition's end",
         [] {
             sparse_builder s;
             s.raw(4, 1);
             bytes b = s.build();
             b.resize(b.size() - 1);
             return b;
         },
         "chunk 1 of 1 lies past the partition's end"},
        {"a chunk size that overflows",
         [] {
             sparse_builder s;
             s.block = 4096;
             s.chunk(0xcac1, 0xffffffff, 12, {});
             s.blocks_claimed = 0xffffffff;
             return s.build();
         },
         "chunk 1 of 1 says it holds 12 bytes, not 17592186040332"},
        {"a total size that disagrees with its blocks",
         [] {
             sparse_builder s;
             s.chunk(0xcac1, 1, 12 + 8, pattern(8, 1));
             s.blocks_claimed = 1;
             return s.build();
         },
         "chunk 1 of 1 says it holds 20 bytes, not 28"},
        {"an unknown chunk type",
         [] {
             sparse_builder s;
             s.chunk(0xcac9, 1, 12, {});
             s.blocks_claimed = 1;
             return s.build();
         },
         "chunk 1 of 1 is of unknown type 0xcac9"},
        {"a block size not a multiple of 4",
         [] {
             sparse_builder s;
             s.block = 6;
             return s.build();
         },
         "a block size of 6 bytes"},
        {"more chunks than the mount keeps",
         [] {
             sparse_builder s;
             s.chunks = max_sparse_chunks + 1;
             return s.build();
         },
         "262145 chunks, more than 262144"},
    };
    for (const bad_table& c : cases) {
        partition_file f(c.make());
        sparse_image img;
        std::string why;
        EXPECT_FALSE(read_sparse(f.fd, partition_file::lead, f.held, img, why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

} // namespace
