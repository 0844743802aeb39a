// sparse_test.cpp - the Android sparse chunk table: expanded bytes, holes, tables that don't
// add up, libsparse's own rules, and random tables against simg2img
#include "image_builder.h"
#include "sandbox.h"
#include "sparse.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The sparse image written after a lead of other bytes, as a partition lies
// in an image; its descriptor.
struct partition_file {
    sandbox box;
    int fd = -1;
    static constexpr std::int64_t lead = 100;
    part_bytes part{};
    explicit partition_file(const bytes& p)
    {
        fd = open((box.dir / "p").c_str(), O_RDWR | O_CREAT, 0600);
        hold(p);
    }
    ~partition_file() { close(fd); }
    /// The file now holds p, between the same lead and bytes after it.
    void hold(const bytes& p)
    {
        bytes all = pattern(lead, 99);
        all.insert(all.end(), p.begin(), p.end());
        // Bytes after the partition that must never show.
        const bytes after = pattern(64, 98);
        all.insert(all.end(), after.begin(), after.end());
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size()))
            ADD_FAILURE() << "can't write the partition";
        part = {fd, lead, static_cast<std::int64_t>(p.size())};
    }
};

bytes expand(const sparse_table& t, const part_bytes& p, std::int64_t at, std::int64_t len)
{
    bytes b(static_cast<std::size_t>(len));
    const std::int64_t got = read_expanded(t, p, reinterpret_cast<char*>(b.data()), len, at);
    b.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return b;
}

TEST(sparse, expands_raw_fill_and_holes_as_their_bytes)
{
    sparse_builder s;
    s.raw(3, 1).hole(4).fill(2, 0xdeadbeef).raw(1, 2).crc().hole(1).fill(2, 0);
    partition_file f(s.build());
    EXPECT_TRUE(has_sparse_magic(f.fd, f.part.start, f.part.held));
    // Read from a few places kept, or from every chunk.
    for (const std::size_t marks : {1, 2, 100}) {
        sparse_table t;
        std::string why;
        ASSERT_TRUE(read_sparse(f.part, t, why, marks)) << why;
        EXPECT_EQ(t.size, 13 * 16);
        EXPECT_EQ(t.allocated, 6 * 16);
        EXPECT_LE(t.marks.size(), marks);
        EXPECT_EQ(expand(t, f.part, 0, t.size), s.expanded);
        // Any range, across chunks, and past the end.
        for (std::int64_t at : {0, 5, 47, 48, 111, 150, 175, 200})
            for (std::int64_t len : {1, 7, 16, 70, 1000}) {
                const std::int64_t end = std::min<std::int64_t>(at + len, t.size);
                EXPECT_EQ(expand(t, f.part, at, len),
                          bytes(s.expanded.begin() + at, s.expanded.begin() + end))
                    << at << "+" << len << " with " << marks;
            }
        // Holes are the don't-care chunks and fills of zeros; the end is a hole.
        EXPECT_EQ(seek_expanded(t, f.part, 0, false), 0);
        EXPECT_EQ(seek_expanded(t, f.part, 0, true), 48);
        EXPECT_EQ(seek_expanded(t, f.part, 50, false), 112);
        EXPECT_EQ(seek_expanded(t, f.part, 113, true), 160);
        EXPECT_EQ(seek_expanded(t, f.part, 170, false), -1);
        EXPECT_EQ(seek_expanded(t, f.part, 170, true), 170);
        EXPECT_EQ(seek_expanded(t, f.part, 208, true), -1);
    }
}

// A long table read with few marks: every seek lands where a walk of every
// chunk would (the stretches between marks that hold nothing sought are
// passed over), and reads that follow one another through a cursor give
// the same bytes as reads from the marks.
TEST(sparse, seeks_and_reads_from_marks_as_a_whole_walk_would)
{
    std::mt19937 engine(11); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const auto rng = [&] { return static_cast<std::uint32_t>(engine()); };
    sparse_builder s;
    s.block = 8;
    // Whether each block expands to data; long stretches of one kind, so
    // that whole stretches between marks hold no data, or no holes.
    std::vector<bool> data;
    for (int k = 0; k < 3000; k++) {
        const bool run_of_data = (k / 400) % 2 == 0;
        const std::uint32_t n = 1 + rng() % 3;
        switch (run_of_data ? rng() % 2 : 2 + rng() % 2) {
        case 0: s.raw(n, rng()); break;
        case 1: s.fill(n, 0x01020304); break;
        case 2: s.hole(n); break;
        default: s.fill(n, 0); break;
        }
        data.insert(data.end(), n, run_of_data);
    }
    partition_file f(s.build());
    const auto model = [&](std::int64_t at, bool hole) -> std::int64_t {
        for (auto b = static_cast<std::size_t>(at / s.block); b < data.size(); b++)
            if (data[b] != hole)
                return std::max<std::int64_t>(at, static_cast<std::int64_t>(b) * s.block);
        return hole ? static_cast<std::int64_t>(data.size()) * s.block : -1;
    };
    for (const std::size_t marks : {1, 7, 50, 10000}) {
        sparse_table t;
        std::string why;
        ASSERT_TRUE(read_sparse(f.part, t, why, marks)) << why;
        for (std::int64_t at = 0; at < t.size; at += 1 + rng() % 400)
            for (const bool hole : {false, true})
                ASSERT_EQ(seek_expanded(t, f.part, at, hole), model(at, hole))
                    << at << (hole ? " hole" : " data") << " with " << marks;
        sparse_cursor near;
        bytes got;
        for (std::int64_t at = 0; at < t.size;) {
            bytes b(1 + rng() % 300);
            const std::int64_t n = read_expanded(t, f.part, reinterpret_cast<char*>(b.data()),
                                                 static_cast<std::int64_t>(b.size()), at, &near);
            ASSERT_GT(n, 0) << at;
            got.insert(got.end(), b.begin(), b.begin() + n);
            at += n;
        }
        EXPECT_TRUE(got == s.expanded) << marks;
    }
}

// What libsparse takes, simg2img expands: odd block sizes (a fill's word as
// often as it fits whole in a block, then zeros), longer headers, a checksum
// with a block count, chunks of no blocks, bytes after the last chunk.
TEST(sparse, takes_what_libsparse_takes)
{
    struct table_case {
        const char* what;
        std::function<sparse_builder()> make;
    };
    const std::vector<table_case> cases = {
        {"a block of 6 bytes",
         [] {
             sparse_builder s;
             s.block = 6;
             s.raw(2, 1).fill(3, 0x04030201).hole(1);
             return s;
         }},
        {"a block of 2 bytes, whose fill is zeros",
         [] {
             sparse_builder s;
             s.block = 2;
             s.fill(3, 0x04030201).raw(1, 2);
             return s;
         }},
        {"a checksum that claims blocks",
         [] {
             sparse_builder s;
             s.raw(1, 1).crc(5).raw(1, 2);
             return s;
         }},
        {"chunks of no blocks",
         [] {
             sparse_builder s;
             s.raw(0, 1).fill(0, 7).hole(0).raw(2, 3);
             return s;
         }},
        {"longer headers",
         [] {
             sparse_builder s;
             s.header_size = 40;
             s.chunk_header_size = 20;
             s.raw(2, 1).fill(1, 9).hole(2);
             return s;
         }},
    };
    for (const table_case& c : cases) {
        const sparse_builder s = c.make();
        bytes b = s.build();
        b.resize(b.size() + 7, 0xee);
        partition_file f(b);
        sparse_table t;
        std::string why;
        ASSERT_TRUE(read_sparse(f.part, t, why)) << c.what << ": " << why;
        EXPECT_EQ(expand(t, f.part, 0, t.size + 10), s.expanded) << c.what;
    }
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
        {"a chunk of 2^31 blocks",
         [] {
             sparse_builder s;
             s.block = 4096;
             s.chunk(0xcac3, 0x80000000, 12, {});
             s.blocks_claimed = 0xffffffff;
             return s.build();
         },
         "chunk 1 of 1 claims 2147483648 blocks, more than a chunk may have"},
        {"a chunk size that would overflow",
         [] {
             sparse_builder s;
             s.block = 0x7fffffff;
             s.chunk(0xcac1, 0x7fffffff, 12, {});
             s.blocks_claimed = 0xffffffff;
             return s.build();
         },
         "chunk 1 of 1 says it holds 12 bytes, not 4611686014132420621"},
        {"blocks of 3 GiB",
         [] {
             sparse_builder s;
             s.block = 0xc0000000;
             s.chunk(0xcac3, 3, 12, {});
             return s.build();
         },
         "a block size of 3221225472 bytes"},
        {"blocks of no bytes",
         [] {
             sparse_builder s;
             s.block = 0;
             s.blocks_claimed = 2;
             return s.build();
         },
         "a block size of 0 bytes"},
        {"a total size that disagrees with its blocks",
         [] {
             sparse_builder s;
             s.chunk(0xcac1, 1, 12 + 8, pattern(8, 1));
             s.blocks_claimed = 1;
             return s.build();
         },
         "chunk 1 of 1 says it holds 20 bytes, not 28"},
        {"a checksum without its value",
         [] {
             sparse_builder s;
             s.raw(1, 1).chunk(0xcac4, 0, 12, {});
             return s.build();
         },
         "chunk 2 of 2 says it holds 12 bytes, not 16"},
        {"an unknown chunk type",
         [] {
             sparse_builder s;
             s.chunk(0xcac9, 1, 12, {});
             s.blocks_claimed = 1;
             return s.build();
         },
         "chunk 1 of 1 is of unknown type 0xcac9"},
        {"more chunks than the partition holds",
         [] {
             sparse_builder s;
             s.raw(1, 1);
             s.chunks = 4;
             return s.build();
         },
         "4 chunks, more than the partition's 56 bytes hold"},
        {"a header larger than its partition",
         [] {
             sparse_builder s;
             s.header_size = 65535;
             bytes b = s.build();
             b.resize(28);
             return b;
         },
         "headers of 65535 and 12 bytes, more than the partition's 28"},
        {"a chunk header larger than its partition",
         [] {
             sparse_builder s;
             s.chunk_header_size = 4000;
             return s.build();
         },
         "headers of 28 and 4000 bytes, more than the partition's 28"},
        {"fewer chunks than the header says",
         [] {
             sparse_builder s;
             s.raw(1, 1).hole(1).hole(1);
             s.chunks = 2;
             return s.build();
         },
         "the chunks hold 2 blocks, not the header's 3"},
    };
    for (const bad_table& c : cases) {
        partition_file f(c.make());
        sparse_table t;
        std::string why;
        EXPECT_FALSE(read_sparse(f.part, t, why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

// A table of the largest sizes there are reads without a length that
// overflows: 2^32 - 1 blocks of nearly 2 GiB are some 2^62 bytes.
TEST(sparse, the_largest_sizes_do_not_overflow)
{
    sparse_builder s;
    s.block = 0x7ffffffc;
    s.chunk(0xcac3, 0x7fffffff, 12, {}).chunk(0xcac2, 0x7fffffff, 16, {1, 2, 3, 4}).chunk(0xcac3, 1, 12, {});
    s.blocks_claimed = 0xffffffff;
    partition_file f(s.build());
    sparse_table t;
    std::string why;
    ASSERT_TRUE(read_sparse(f.part, t, why)) << why;
    EXPECT_EQ(t.size, std::int64_t{0xffffffff} * 0x7ffffffc);
    const std::int64_t fill_at = std::int64_t{0x7fffffff} * 0x7ffffffc;
    EXPECT_EQ(expand(t, f.part, fill_at - 2, 6), (bytes{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(expand(t, f.part, t.size - 3, 10), (bytes{0, 0, 0}));
    EXPECT_EQ(seek_expanded(t, f.part, 0, false), fill_at);
    EXPECT_EQ(seek_expanded(t, f.part, fill_at, true), t.size - 0x7ffffffc);

    // Every pairing of the edges, in tables of a few chunks, each table read
    // and its ends and middle expanded: under the sanitizers, any sum or
    // product that overflows on the way ends the test.
    const std::uint32_t edges[] = {0, 1, 4, 0x7ffffffc, 0x7fffffff, 0x80000000, 0xc0000000, 0xffffffff};
    int taken = 0;
    partition_file g({});
    for (const std::uint32_t block : edges)
        for (const std::uint32_t first : edges)
            for (const std::uint32_t second : edges)
                for (const std::uint16_t type :
                     {std::uint16_t{0xcac2}, std::uint16_t{0xcac3}, std::uint16_t{0xcac4}}) {
                    sparse_builder e;
                    e.block = block;
                    e.chunk(0xcac3, first, 12, {})
                        .chunk(type, second, type == 0xcac3 ? 12 : 16, {9, 9, 9, 9});
                    e.blocks_claimed = std::uint32_t{first} + (type == 0xcac4 ? 0 : second);
                    g.hold(e.build());
                    sparse_table u;
                    if (!read_sparse(g.part, u, why) || u.size == 0)
                        continue;
                    taken++;
                    for (const std::int64_t at : {std::int64_t{0}, u.size / 2, u.size - 1}) {
                        EXPECT_LE(expand(u, g.part, at, 64).size(), 64u);
                        EXPECT_GE(seek_expanded(u, g.part, at, true), at);
                    }
                }
    EXPECT_GT(taken, 100);
}

// Random numbers from a fixed seed: the same tables and edits on every run,
// so that a failure can be seen again.
struct draws {
    std::mt19937 engine;
    explicit draws(unsigned seed) : engine(seed) {} // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
    std::uint32_t pick(std::initializer_list<std::uint32_t> from)
    {
        return *(from.begin() + (*this)() % from.size());
    }
};

// Whether a table that adds up has a chunk of no blocks but a checksum:
// after one, libsparse may put a later chunk's bytes a block off, so
// simg2img's bytes are not what the table says.
bool has_empty_chunk(const part_bytes& p)
{
    sparse_header h{};
    std::string why;
    if (!read_sparse_header(p, h, why))
        return false;
    sparse_walk walk(p, h);
    for (sparse_chunk c{}; walk.next(c, why);)
        if (c.len == 0 && c.what != sparse_chunk::kind::crc)
            return true;
    return false;
}

// Random tables, written as a hostile image might: mostly sound, with
// sizes and counts drawn from the edges, and now and then a byte of the
// table changed. The reader never fails in a way of its own: where it takes
// the table, its bytes are the model's; and where simg2img is at hand, the
// two agree on which tables add up, and on what they expand to.
TEST(sparse, random_tables_read_as_simg2img_reads_them)
{
    const std::string simg2img = find_system_tool("simg2img");
    draws rng(2026);
    sandbox box;
    partition_file f({});
    int compared = 0;
    for (int round = 0; round < 400; round++) {
        sparse_builder s;
        s.block = rng.pick({4, 8, 16, 6, 1, 12, 4096});
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; k++) {
            const std::uint32_t n = rng.pick({0, 1, 2, 3, 7});
            switch (rng() % 4) {
            case 0: s.raw(n, rng()); break;
            case 1: s.fill(n, rng.pick({0, 0xffffffff, 0x01020304, rng()})); break;
            case 2: s.hole(n); break;
            default: s.crc(n); break;
            }
        }
        bytes b = s.build();
        const bool lied = rng() % 3 == 0 && b.size() > 28;
        if (lied)
            b[rng() % b.size()] = static_cast<unsigned char>(rng.pick({0, 0xff, 0x80, 0x7f, rng()}));
        f.hold(b);
        sparse_table t;
        std::string why;
        const bool read = read_sparse(f.part, t, why, 1 + rng() % 3);
        bytes ours;
        if (read) {
            ours = expand(t, f.part, 0, t.size);
            if (!lied) {
                EXPECT_EQ(ours, s.expanded) << "round " << round;
            }
        } else {
            EXPECT_TRUE(lied) << "round " << round << ": " << why;
        }
        // simg2img takes some 30 ms to start: every third table is enough.
        if (simg2img.empty() || round % 3 != 0)
            continue;
        std::ofstream(box.dir / "t.simg", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        fs::remove(box.dir / "t.raw");
        const bool took =
            run_tool({simg2img, (box.dir / "t.simg").string(), (box.dir / "t.raw").string()}, box.logs / "s")
                .first;
        EXPECT_EQ(read, took) << "round " << round << ": " << why;
        if (read && took && !has_empty_chunk(f.part)) {
            EXPECT_TRUE(ours == slurp(box.dir / "t.raw")) << "round " << round;
            compared++;
        }
    }
    if (simg2img.empty())
        GTEST_SKIP() << "simg2img (android-sdk-libsparse-utils) is missing: checked against the model only";
    EXPECT_GT(compared, 40);
}

// Each chunk of a table that adds up with bytes to expand to, by where they
// start in the expanded image: its header and body as stored.
std::map<std::int64_t, bytes> stored_chunks(const part_bytes& p)
{
    std::map<std::int64_t, bytes> all;
    sparse_header h{};
    std::string why;
    if (!read_sparse_header(p, h, why))
        return all;
    sparse_walk walk(p, h);
    for (sparse_chunk c{}; walk.next(c, why);) {
        if (c.len == 0)
            continue;
        bytes b(static_cast<std::size_t>(c.stored));
        if (pread(p.fd, b.data(), b.size(), p.start + c.at) == static_cast<ssize_t>(b.size()))
            all[c.out] = b;
    }
    return all;
}

// A partition written again from its expanded bytes, as the packer does:
// into a file after a few bytes of others.
struct rewritten {
    sparse_written w;
    bytes partition;
};

rewritten rewrite(const partition_file& original, const sparse_table& t, const fs::path& dir,
                  const bytes& file, std::int64_t length)
{
    std::ofstream(dir / "expanded", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const int in = open((dir / "expanded").c_str(), O_RDONLY);
    const int out = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    rewritten r;
    if (in >= 0 && out >= 0 && write(out, "lead!", 5) == 5) {
        r.w = write_sparse_like(original.part, t, in, length, out);
        r.partition.resize(static_cast<std::size_t>(std::max<std::int64_t>(r.w.size, 0)));
        if (pread(out, r.partition.data(), r.partition.size(), 5) != static_cast<ssize_t>(r.partition.size()))
            r.partition.clear();
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return r;
}

// The sparse round trip: random tables in the styles writers use (raw
// chunks, fills of random words, don't-care, checksums, headers longer than
// the format's, bytes after the last chunk; now and then one whose header
// is longer than its partition, refused), random edits of their expanded
// bytes (inside raw chunks, over don't-care, a stored block zeroed, a block
// made one word), and now and then a file cut short. The partition written
// from the edited bytes expands to them (zeros past a short file's end),
// keeps the block size and expanded size, holds every chunk that no edit
// touched byte for byte, has right checksums, and is the original itself
// where nothing changed; simg2img agrees.
TEST(sparse, written_again_in_the_originals_style)
{
    const std::string simg2img = find_system_tool("simg2img");
    draws rng(7);
    sandbox box;
    partition_file original({});
    partition_file written({});
    int asked = 0;
    for (int round = 0; round < 150; round++) {
        sparse_builder s;
        s.block = rng.pick({1024, 2048, 4096});
        s.header_size = static_cast<std::uint16_t>(rng.pick({28, 28, 32}));
        s.chunk_header_size = static_cast<std::uint16_t>(rng.pick({12, 12, 16}));
        s.checksum = rng() % 4 == 0;
        const int count = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < count; k++) {
            switch (rng() % 5) {
            case 0:
            case 1: s.raw(1 + rng() % 4, rng()); break;
            case 2: s.fill(1 + rng() % 4, rng.pick({0, 0xffffffff, rng()})); break;
            case 3: s.hole(1 + rng() % 8); break;
            default: s.crc_so_far(); break;
            }
        }
        bytes table = s.build();
        if (rng() % 4 == 0)
            table.resize(table.size() + 1 + rng() % 700, 0xa5);
        sparse_table t;
        std::string why;
        // The same table claiming a header longer than its partition, which
        // a writer in its style would copy from the bytes after it: refused.
        if (round % 10 == 0) {
            sparse_builder longer = s;
            longer.header_size = static_cast<std::uint16_t>(table.size() + 1 + rng() % 4000);
            bytes claimed = longer.build();
            claimed.resize(table.size());
            original.hold(claimed);
            EXPECT_FALSE(read_sparse(original.part, t, why)) << "round " << round;
            EXPECT_EQ(why.rfind("headers of ", 0), 0u) << "round " << round << ": " << why;
        }
        original.hold(table);
        ASSERT_TRUE(read_sparse(original.part, t, why)) << why;

        bytes edited = s.expanded;
        std::vector<std::pair<std::int64_t, std::int64_t>> touched;
        const int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !edited.empty(); e++) {
            const std::size_t b = rng() % (edited.size() / s.block) * s.block;
            switch (rng() % 3) {
            case 0: {
                const std::size_t at = rng() % edited.size();
                const std::size_t n = std::min<std::size_t>(1 + rng() % 300, edited.size() - at);
                const bytes data = pattern(n, rng());
                std::copy(data.begin(), data.end(), edited.begin() + static_cast<std::ptrdiff_t>(at));
                touched.emplace_back(at, at + n);
                break;
            }
            case 1:
                std::fill_n(edited.begin() + static_cast<std::ptrdiff_t>(b), s.block, 0);
                touched.emplace_back(b, b + s.block);
                break;
            default:
                for (std::size_t k = 0; k < s.block; k++)
                    edited[b + k] = static_cast<unsigned char>(0x5a + k % 4);
                touched.emplace_back(b, b + s.block);
                break;
            }
        }
        auto length = static_cast<std::int64_t>(edited.size());
        if (rng() % 6 == 0 && length > 0) {
            length = rng() % length;
            touched.emplace_back(length, edited.size());
        }
        bytes expected = edited;
        std::fill(expected.begin() + length, expected.end(), 0);

        const rewritten r = rewrite(original, t, box.dir, edited, length);
        ASSERT_EQ(r.w.failed, sparse_written::failure::none) << "round " << round << ": " << r.w.err;
        written.hold(r.partition);
        sparse_table u;
        ASSERT_TRUE(read_sparse(written.part, u, why)) << "round " << round << ": " << why;
        EXPECT_EQ(u.h.block, s.block) << "round " << round;
        EXPECT_EQ(u.size, t.size) << "round " << round;
        EXPECT_EQ(expand(u, written.part, 0, u.size), expected) << "round " << round;
        if (touched.empty()) {
            EXPECT_TRUE(r.partition == table) << "round " << round;
        }

        const std::map<std::int64_t, bytes> before = stored_chunks(original.part);
        const std::map<std::int64_t, bytes> after = stored_chunks(written.part);
        sparse_walk walk(original.part, t.h);
        for (sparse_chunk c{}; walk.next(c, why);) {
            const bool edited_here = std::any_of(touched.begin(), touched.end(), [&](const auto& e) {
                return e.first < c.out + c.len && c.out < e.second;
            });
            if (c.len > 0 && !edited_here) {
                const auto kept = after.find(c.out);
                EXPECT_TRUE(kept != after.end() && kept->second == before.at(c.out))
                    << "round " << round << ": chunk " << c.number << " untouched but not kept";
            }
        }
        // Every checksum is of the bytes before it.
        sparse_walk check(written.part, u.h);
        for (sparse_chunk c{}; check.next(c, why);)
            if (c.what == sparse_chunk::kind::crc) {
                EXPECT_EQ(c.value, sparse_builder::crc32(bytes(expected.begin(), expected.begin() + c.out)))
                    << "round " << round;
            }
        EXPECT_EQ(u.h.checksum, s.checksum ? sparse_builder::crc32(expected) : 0u) << "round " << round;

        if (simg2img.empty() || round % 5 != 0)
            continue;
        std::ofstream(box.dir / "w.simg", std::ios::binary)
            .write(reinterpret_cast<const char*>(r.partition.data()),
                   static_cast<std::streamsize>(r.partition.size()));
        ASSERT_TRUE(
            run_tool({simg2img, (box.dir / "w.simg").string(), (box.dir / "w.raw").string()}, box.logs / "s")
                .first);
        EXPECT_TRUE(slurp(box.dir / "w.raw") == expected) << "round " << round;
        asked++;
    }
    if (simg2img.empty())
        GTEST_SKIP() << "simg2img (android-sdk-libsparse-utils) is missing: checked against the reader only";
    EXPECT_EQ(asked, 30);
}

// Originals that claim terabytes, written again from a file that ends
// early: past its end every block is don't care, the original's fills and
// raw blocks included, and goes out as one run however far the original
// reaches; what the file holds comes first as its own chunks.
TEST(sparse, past_the_files_end_is_one_dont_care_run)
{
    struct claim {
        const char* what;
        std::uint32_t block;
        std::function<void(sparse_builder&)> chunks;
        std::uint32_t blocks;
        std::int64_t file;
        std::uint32_t written_chunks;
    };
    const std::vector<claim> cases = {
        {"a fill of 2^31 - 1 blocks of 4 KiB, an empty file", 4096,
         [](sparse_builder& s) {
             s.chunk(0xcac2, 0x7fffffff, 16, {1, 2, 3, 4});
         },
         0x7fffffff, 0, 1},
        {"a fill of blocks of 2^31 - 1 bytes, an empty file", 0x7fffffff,
         [](sparse_builder& s) {
             s.chunk(0xcac2, 3, 16, {1, 2, 3, 4});
         },
         3, 0, 1},
        {"don't-care of 2^31 - 1 blocks of 2 MiB, 3 MiB of file", 2 << 20,
         [](sparse_builder& s) { s.chunk(0xcac3, 0x7fffffff, 12, {}); }, 0x7fffffff, 3 << 20, 2},
        // A raw block of the file's, then 2^31 don't-care blocks: more than one chunk holds.
        {"raw, then a fill of 2^31 - 1 blocks, half a block of file", 4096,
         [](sparse_builder& s) {
             s.raw(2, 5).chunk(0xcac2, 0x7fffffff, 16, {1, 2, 3, 4});
         },
         0x80000001, 2048, 3},
    };
    sandbox box;
    for (const claim& c : cases) {
        sparse_builder s;
        s.block = c.block;
        c.chunks(s);
        s.blocks_claimed = c.blocks;
        partition_file original(s.build());
        std::string why;
        sparse_table t;
        ASSERT_TRUE(read_sparse(original.part, t, why)) << c.what << ": " << why;
        const bytes file = pattern(static_cast<std::size_t>(c.file), 3);
        const rewritten r = rewrite(original, t, box.dir, file, c.file);
        ASSERT_EQ(r.w.failed, sparse_written::failure::none) << c.what;
        EXPECT_EQ(r.w.chunks, c.written_chunks) << c.what;
        partition_file written(r.partition);
        sparse_table u;
        ASSERT_TRUE(read_sparse(written.part, u, why)) << c.what << ": " << why;
        EXPECT_EQ(u.size, std::int64_t{c.blocks} * c.block) << c.what;
        EXPECT_EQ(expand(u, written.part, 0, c.file), file) << c.what;
        EXPECT_EQ(expand(u, written.part, c.file, 16), bytes(16, 0)) << c.what;
        EXPECT_EQ(expand(u, written.part, u.size - 16, 16), bytes(16, 0)) << c.what;
        EXPECT_EQ(u.allocated, (c.file + c.block - 1) / c.block * c.block) << c.what;
    }
}

// A file longer than the original expands to, where the packer is told to
// take it: the same style, and as many blocks more as its bytes need.
TEST(sparse, a_longer_file_gets_blocks_of_its_own)
{
    sparse_builder s;
    s.block = 1024;
    s.raw(2, 1).hole(3).fill(1, 0x01020304);
    partition_file original(s.build());
    sparse_table t;
    std::string why;
    ASSERT_TRUE(read_sparse(original.part, t, why)) << why;
    bytes longer = s.expanded;
    longer.resize(longer.size() + std::size_t{2} * 1024, 0);
    const bytes tail = pattern(1500, 9);
    longer.insert(longer.end(), tail.begin(), tail.end());
    sandbox box;
    const rewritten r = rewrite(original, t, box.dir, longer, static_cast<std::int64_t>(longer.size()));
    ASSERT_EQ(r.w.failed, sparse_written::failure::none);
    partition_file written(r.partition);
    sparse_table u;
    ASSERT_TRUE(read_sparse(written.part, u, why)) << why;
    EXPECT_EQ(u.size, std::int64_t{10} * 1024);
    bytes expected = longer;
    expected.resize(std::size_t{10} * 1024, 0);
    EXPECT_EQ(expand(u, written.part, 0, u.size), expected);
    // The original's three chunks, then don't-care for the zeros and the tail raw.
    EXPECT_EQ(r.w.kept, 3u);
    EXPECT_EQ(r.w.chunks, 5u);
}

} // namespace
