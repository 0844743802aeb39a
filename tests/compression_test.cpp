// compression_test.cpp - a ramdisk's compressions: round trips through the library and the standard tools,
// where each stream ends, the bounds, hostile streams, and what leading bytes say
#include "compression.h"
#include "image_builder.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <lz4.h>
#include <lz4hc.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Text of words in lines, and random stretches between: the bytes a ramdisk's programs and
// scripts make, which neither compress to nothing nor stay as they are.
bytes mixed_bytes(std::size_t size, unsigned seed)
{
    static const char* const words[] = {"mount",      "/sbin/init", "echo",      "if [ -e", "]; then",
                                        "fi",         "exec",       "service",   "class",   "core",
                                        "user",       "system",     "on boot",   "setprop", "ro.boot",
                                        "chmod 0755", "write",      "/dev/block"};
    bytes out;
    out.reserve(size);
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        // About a third of the bytes random, in stretches of 500 to 4500.
        if ((x >> 16) % 64 == 0) {
            const bytes noise = pattern(500 + (x >> 8) % 4000, x);
            out.insert(out.end(), noise.begin(), noise.end());
            continue;
        }
        for (int w = 0; w < 12; w++) {
            x = x * 1103515245u + 12345u;
            const char* word = words[(x >> 16) % (sizeof words / sizeof *words)];
            out.insert(out.end(), word, word + std::strlen(word));
            out.push_back(w == 11 ? '\n' : ' ');
        }
    }
    out.resize(size);
    return out;
}

// Long runs (matches at a distance of 1), short periods (matches that overlap themselves), a
// stretch repeated at 65535 bytes (the farthest an LZ4 match reaches) and at 70000 (past it):
// 9 MiB, so that the lz4 tool's legacy frame holds one full 8 MiB block and another.
bytes repeating_bytes()
{
    bytes out;
    const bytes far = pattern(65535, 11);
    const bytes farther = pattern(70000, 12);
    while (out.size() < 9 * static_cast<std::size_t>(mib)) {
        out.insert(out.end(), 300000, 'z');
        for (int k = 0; k < 100000; k++)
            out.push_back("abc"[k % 3]);
        for (int k = 0; k < 3; k++)
            out.insert(out.end(), far.begin(), far.end());
        for (int k = 0; k < 3; k++)
            out.insert(out.end(), farther.begin(), farther.end());
        const bytes once = pattern(5000, static_cast<unsigned>(out.size()));
        out.insert(out.end(), once.begin(), once.end());
    }
    out.resize(9 * static_cast<std::size_t>(mib));
    return out;
}

// A few KiB to 100 KiB of runs, short periods and repeated stretches, chosen by `seed`.
bytes repeating_bytes_short(unsigned seed)
{
    bytes out;
    std::uint32_t x = seed * 2654435761u + 3;
    const std::size_t size = 2000 + seed % 100000;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        const std::size_t len = 1 + (x >> 8) % 3000;
        switch ((x >> 20) % 4) {
        case 0: out.insert(out.end(), len, static_cast<unsigned char>(x)); break;
        case 1:
            for (std::size_t k = 0; k < len; k++)
                out.push_back(static_cast<unsigned char>("abcdefg"[k % (1 + (x >> 24) % 7)]));
            break;
        case 2:
            if (!out.empty()) {
                const std::size_t from = (x >> 4) % out.size();
                for (std::size_t k = 0; k < len; k++)
                    out.push_back(out[from + k % (out.size() - from)]);
            }
            break;
        default: {
            const bytes noise = pattern(len, x);
            out.insert(out.end(), noise.begin(), noise.end());
        }
        }
    }
    out.resize(size);
    return out;
}

void store_bytes(const fs::path& p, const bytes& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The compressor's output for `in`, given to it in pieces of `piece`; written() must count it all.
bytes packed_by_us(compression c, const bytes& in, std::size_t piece = 100000)
{
    bytes out;
    compressor z(c, [&](const unsigned char* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    for (std::size_t at = 0; at < in.size(); at += piece)
        EXPECT_TRUE(z.write(in.data() + at, std::min(piece, in.size() - at))) << z.why();
    EXPECT_TRUE(z.finish()) << z.why();
    EXPECT_EQ(z.written(), static_cast<std::int64_t>(out.size()));
    return out;
}

struct unpacked {
    /// The last read's result: 0 at the end, -1 on a failure, 1 where the cap stopped reading.
    std::int64_t last = 0;
    bytes data;
    std::string why;
    std::int64_t consumed = 0;
};

// Reads the stream at [start, start + len) of the file in pieces of `piece` until it ends or
// fails, or `cap` bytes have come.
unpacked unpacked_by_us(compression c, const fs::path& file, std::int64_t start, std::int64_t len,
                        std::size_t piece = 65536, std::size_t cap = std::numeric_limits<std::size_t>::max())
{
    unpacked u;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    decompressor d(c, fd, start, len);
    std::vector<unsigned char> buf(piece);
    for (;;) {
        const std::int64_t got = d.read(buf.data(), piece);
        if (got <= 0) {
            u.last = got;
            break;
        }
        EXPECT_LE(got, static_cast<std::int64_t>(piece));
        u.data.insert(u.data.end(), buf.begin(), buf.begin() + got);
        if (u.data.size() >= cap) {
            u.last = 1;
            break;
        }
    }
    // The end and a failure both stay as they are.
    if (u.last <= 0) {
        EXPECT_EQ(d.read(buf.data(), piece), u.last);
    }
    u.why = d.why();
    u.consumed = d.consumed();
    close(fd);
    return u;
}

unpacked unpacked_file(compression c, const fs::path& file, std::size_t piece = 65536)
{
    return unpacked_by_us(c, file, 0, static_cast<std::int64_t>(fs::file_size(file)), piece);
}

// A shell command run in `dir`, its standard error to stderr.log there: whether it exited 0.
bool run_shell(const fs::path& dir, const std::string& command)
{
    const std::string line = "cd '" + dir.string() + "' && " + command + " 2>stderr.log";
    return run_tool({"/bin/sh", "-c", line}, dir / "shell.log").first;
}

struct tool_row {
    compression c;
    const char* name;
    /// The standard tool, and its commands that unpack `in` and pack it, each to stdout.
    const char* tool;
    const char* unpack;
    const char* pack;
};

void PrintTo(const tool_row& r, std::ostream* os) { *os << r.name; }

const std::vector<tool_row> tool_rows = {
    {compression::none, "none", nullptr, nullptr, nullptr},
    {compression::gzip, "gzip", "gzip", "gzip -dc in", "gzip -9 -c in"},
    {compression::lz4_legacy, "lz4_legacy", "lz4", "lz4 -q -dc in", "lz4 -q -l -9 -c in"},
    {compression::xz, "xz", "xz", "xz -dc in", "xz --check=crc32 -c in"},
    {compression::lzma, "lzma", "xz", "xz --format=lzma -dc in", "xz --format=lzma -c in"},
    {compression::bzip2, "bzip2", "bzip2", "bzip2 -dc in", "bzip2 -c in"},
    {compression::zstd, "zstd", "zstd", "zstd -q -dc in", "zstd -q -c in"},
};

struct input_row {
    const char* what;
    bytes data;
};

const std::vector<input_row>& inputs()
{
    static const std::vector<input_row> all = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"5 MiB of text and random bytes", mixed_bytes(5 * static_cast<std::size_t>(mib), 3)},
        {"9 MiB of long and overlapping repeats", repeating_bytes()},
    };
    return all;
}

class compression_round_trip : public testing::TestWithParam<tool_row> {};

TEST_P(compression_round_trip, ours_comes_back_through_us_and_the_standard_tool)
{
    const tool_row& row = GetParam();
    const bool have_tool = row.tool && !find_system_tool(row.tool).empty();
    sandbox box;
    for (const input_row& input : inputs()) {
        const bytes packed = packed_by_us(row.c, input.data);
        store_bytes(box.dir / "in", packed);
        // Pieces of 1 byte on the small inputs, where every call's edge is near the stream's.
        const unpacked back = unpacked_file(row.c, box.dir / "in", input.data.size() < 10 ? 1 : 65536);
        EXPECT_EQ(back.last, 0) << input.what << ": " << back.why;
        EXPECT_TRUE(back.data == input.data) << input.what << ": " << back.data.size() << " bytes back";
        EXPECT_EQ(back.consumed, static_cast<std::int64_t>(packed.size())) << input.what;
        if (!have_tool)
            continue;
        ASSERT_TRUE(run_shell(box.dir, std::string(row.unpack) + " >out"))
            << input.what << ": " << text(box.dir / "stderr.log");
        EXPECT_TRUE(slurp(box.dir / "out") == input.data) << input.what << ": the tool disagrees";
    }
    if (row.tool && !have_tool)
        GTEST_SKIP() << row.tool << " is missing: the library read its own output back, no tool did";
}

TEST_P(compression_round_trip, the_standard_tools_output_comes_back_through_us)
{
    const tool_row& row = GetParam();
    if (!row.tool)
        GTEST_SKIP() << "no tool writes plain bytes";
    if (find_system_tool(row.tool).empty())
        GTEST_SKIP() << row.tool << " is missing";
    sandbox box;
    for (const input_row& input : inputs()) {
        store_bytes(box.dir / "in", input.data);
        ASSERT_TRUE(run_shell(box.dir, std::string(row.pack) + " >packed"))
            << input.what << ": " << text(box.dir / "stderr.log");
        const unpacked back = unpacked_file(row.c, box.dir / "packed");
        EXPECT_EQ(back.last, 0) << input.what << ": " << back.why;
        EXPECT_TRUE(back.data == input.data) << input.what << ": " << back.data.size() << " bytes back";
        EXPECT_EQ(back.consumed, static_cast<std::int64_t>(fs::file_size(box.dir / "packed"))) << input.what;
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, compression_round_trip, testing::ValuesIn(tool_rows),
                         [](const testing::TestParamInfo<tool_row>& i) { return std::string(i.param.name); });

// What follows a stream, which no reader may take as its own: an lz4 legacy stream ends only
// before zeros or the magic again, the others before anything.
struct trailer_row {
    compression c;
    const char* what;
    bytes after;
};

std::vector<trailer_row> trailer_rows()
{
    bytes magic_then_junk = {0x02, 0x21, 0x4c, 0x18};
    const bytes junk = pattern(996, 5);
    magic_then_junk.insert(magic_then_junk.end(), junk.begin(), junk.end());
    std::vector<trailer_row> rows = {
        {compression::lz4_legacy, "zeros", bytes(1000, 0)},
        {compression::lz4_legacy, "another archive", magic_then_junk},
        {compression::lz4_legacy, "3 zeros", bytes(3, 0)},
    };
    for (compression c :
         {compression::gzip, compression::xz, compression::lzma, compression::bzip2, compression::zstd})
        rows.push_back({c, "random bytes", pattern(1000, 6)});
    return rows;
}

TEST(compression, consumed_is_where_the_stream_ends_whatever_follows_and_however_it_is_read)
{
    sandbox box;
    const bytes input = mixed_bytes(100000, 4);
    const bytes before = pattern(333, 9);
    for (const trailer_row& row : trailer_rows()) {
        std::vector<std::pair<std::string, bytes>> streams = {{"ours", packed_by_us(row.c, input)}};
        for (const tool_row& t : tool_rows)
            if (t.c == row.c && !find_system_tool(t.tool).empty()) {
                store_bytes(box.dir / "in", input);
                ASSERT_TRUE(run_shell(box.dir, std::string(t.pack) + " >packed"));
                streams.emplace_back(t.tool, slurp(box.dir / "packed"));
            }
        for (const auto& [who, stream] : streams) {
            bytes file = before;
            file.insert(file.end(), stream.begin(), stream.end());
            file.insert(file.end(), row.after.begin(), row.after.end());
            store_bytes(box.dir / "file", file);
            for (std::size_t piece : {1, 7, 65536}) {
                const unpacked u =
                    unpacked_by_us(row.c, box.dir / "file", static_cast<std::int64_t>(before.size()),
                                   static_cast<std::int64_t>(stream.size() + row.after.size()), piece);
                const std::string where = std::string(compression_name(row.c)) + " by " + who + " before " +
                                          row.what + ", pieces of " + std::to_string(piece);
                EXPECT_EQ(u.last, 0) << where << ": " << u.why;
                EXPECT_TRUE(u.data == input) << where;
                EXPECT_EQ(u.consumed, static_cast<std::int64_t>(stream.size())) << where;
            }
        }
    }
}

TEST(compression, plain_bytes_end_with_their_range)
{
    sandbox box;
    const bytes file = pattern(200000, 8);
    store_bytes(box.dir / "file", file);
    const unpacked u = unpacked_by_us(compression::none, box.dir / "file", 1000, 150000, 4096);
    EXPECT_EQ(u.last, 0) << u.why;
    EXPECT_TRUE(u.data == bytes(file.begin() + 1000, file.begin() + 151000));
    EXPECT_EQ(u.consumed, 150000);
}

// The bytes every read so far has taken, as the kernel counts them for this process.
std::int64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

TEST(compression, a_reader_reads_nothing_outside_its_range)
{
    if (bytes_read_so_far() < 0)
        GTEST_SKIP() << "/proc/self/io can't be read here";
    sandbox box;
    const bytes input = mixed_bytes(300000, 10);
    for (compression c : {compression::none, compression::gzip, compression::lz4_legacy, compression::xz,
                          compression::lzma, compression::bzip2, compression::zstd}) {
        const bytes stream = packed_by_us(c, input);
        // A reader that read on in whole pieces would read past its range by tens of KiB.
        ASSERT_LT(stream.size() % 65536, 60000u) << compression_name(c);
        bytes file = pattern(5000, 1);
        file.insert(file.end(), stream.begin(), stream.end());
        const bytes after = pattern(1 << 20, 2);
        file.insert(file.end(), after.begin(), after.end());
        store_bytes(box.dir / "file", file);
        // Reading /proc/self/io is itself counted: what one look costs is taken off.
        const std::int64_t look0 = bytes_read_so_far();
        const std::int64_t look = bytes_read_so_far() - look0;
        const std::int64_t was = bytes_read_so_far();
        const unpacked u =
            unpacked_by_us(c, box.dir / "file", 5000, static_cast<std::int64_t>(stream.size()));
        const std::int64_t read = bytes_read_so_far() - was - look;
        EXPECT_EQ(u.last, 0) << compression_name(c) << ": " << u.why;
        EXPECT_TRUE(u.data == input) << compression_name(c);
        EXPECT_LE(read, static_cast<std::int64_t>(stream.size()) + 16) << compression_name(c);
        EXPECT_GE(read, static_cast<std::int64_t>(stream.size()) - 16) << compression_name(c);
    }
}

TEST(compression, a_range_outside_the_file_is_refused)
{
    sandbox box;
    store_bytes(box.dir / "file", packed_by_us(compression::gzip, mixed_bytes(10000, 1)));
    const auto size = static_cast<std::int64_t>(fs::file_size(box.dir / "file"));
    struct range_case {
        const char* what;
        std::int64_t start, len;
        const char* says;
    };
    const std::vector<range_case> cases = {
        {"a start before the file", -1, size, "outside any file"},
        {"a length below 0", 0, -1, "outside any file"},
        {"an end past the largest offset", std::numeric_limits<std::int64_t>::max() - 5, 10,
         "outside any file"},
        {"a range past the file's end", 0, size + 100, "the file ends"},
    };
    for (const range_case& c : cases) {
        const unpacked u = unpacked_by_us(compression::gzip, box.dir / "file", c.start, c.len);
        EXPECT_EQ(u.last, -1) << c.what;
        EXPECT_NE(u.why.find("gzip"), std::string::npos) << c.what << ": " << u.why;
        EXPECT_NE(u.why.find(c.says), std::string::npos) << c.what << ": " << u.why;
    }
}

// A gzip member of `gib` GiB of zeros, made without compressing them all: after a full flush
// deflate starts afresh, so 1 MiB of zeros then a full flush compresses to the same bytes each
// time, and those bytes are repeated. The trailer is right for the whole.
bytes zeros_bomb(unsigned gib)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const bytes zeros(static_cast<std::size_t>(mib), 0);
    bytes out;
    auto pump = [&](int flush) {
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        bytes piece(2 * static_cast<std::size_t>(mib));
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        EXPECT_EQ(deflate(&z, flush), Z_OK);
        piece.resize(piece.size() - z.avail_out);
        return piece;
    };
    const bytes first = pump(Z_FULL_FLUSH);
    const bytes again = pump(Z_FULL_FLUSH);
    EXPECT_TRUE(pump(Z_FULL_FLUSH) == again);
    deflateEnd(&z);
    out = first;
    const std::size_t chunks = std::size_t{gib} << 10;
    for (std::size_t k = 1; k < chunks; k++)
        out.insert(out.end(), again.begin(), again.end());
    // The final block, empty, and the CRC-32 and length of all the zeros.
    out.push_back(0x03);
    out.push_back(0x00);
    const uLong one = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    for (std::size_t k = 0; k < chunks; k++)
        crc = crc32_combine(crc, one, static_cast<z_off_t>(mib));
    for (std::uint32_t v :
         {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(std::uint64_t{gib} << 30)})
        for (int k = 0; k < 4; k++)
            out.push_back(static_cast<unsigned char>(v >> (8 * k)));
    return out;
}

void put_le32_at(bytes& b, std::size_t at, std::uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
}

// An xz stream of ours with the LZMA2 dictionary its block header names set to `props` (the
// header's CRC-32 made right again): 2 or 3 times 2^(props / 2 + 11), as props is even or odd.
bytes xz_with_dictionary(unsigned char props)
{
    bytes b = packed_by_us(compression::xz, mixed_bytes(20000, 2));
    // The block header after the 12-byte stream header: size, flags, filter 0x21, 1 byte of
    // properties, padding, CRC-32.
    const std::size_t header = 12;
    const std::size_t header_size = (std::size_t{b[header]} + 1) * 4;
    EXPECT_EQ(b[header + 2], 0x21);
    b[header + 4] = props;
    put_le32_at(b, header + header_size - 4,
                static_cast<std::uint32_t>(crc32(0, b.data() + header, static_cast<uInt>(header_size - 4))));
    return b;
}

bytes lzma_with_dictionary(std::uint32_t dictionary)
{
    bytes b = packed_by_us(compression::lzma, mixed_bytes(20000, 2));
    put_le32_at(b, 1, dictionary);
    return b;
}

// A zstd frame under a header (its descriptor and what follows it: a window descriptor, or a
// single segment's content size) of `content` bytes 'q': one raw block of 1 byte, or blocks of
// 128 KiB, each one byte repeated.
bytes zstd_frame(std::initializer_list<unsigned char> header, std::uint32_t content = 1)
{
    bytes b = {0x28, 0xb5, 0x2f, 0xfd};
    b.insert(b.end(), header.begin(), header.end());
    if (content == 1) {
        // The block header: 1 byte, raw, the last.
        b.insert(b.end(), {0x09, 0x00, 0x00, 'q'});
        return b;
    }
    const std::uint32_t block = 128 << 10;
    for (std::uint32_t done = 0; done < content; done += block) {
        const std::uint32_t last = done + block >= content ? 1 : 0;
        const std::uint32_t head = std::min(block, content - done) << 3 | 1 << 1 | last;
        for (int k = 0; k < 3; k++)
            b.push_back(static_cast<unsigned char>(head >> (8 * k)));
        b.push_back('q');
    }
    return b;
}

// A chunk of an lz4 legacy stream: its size (or the size it declares) and its block.
bytes lz4_block(const bytes& block, std::uint32_t declared = 0)
{
    bytes b(4);
    put_le32_at(b, 0, declared ? declared : static_cast<std::uint32_t>(block.size()));
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

// An lz4 legacy stream of one chunk.
bytes lz4_chunk(const bytes& block, std::uint32_t declared = 0)
{
    bytes b = {0x02, 0x21, 0x4c, 0x18};
    const bytes chunk = lz4_block(block, declared);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

bytes joined(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

bytes cut_to(bytes b, std::size_t keep)
{
    b.resize(keep);
    return b;
}

bytes flipped(bytes b, std::size_t at)
{
    b[at] ^= 0x55;
    return b;
}

bytes with_byte(bytes b, std::size_t at, unsigned char v)
{
    b[at] = v;
    return b;
}

TEST(compression, hostile_streams_cost_a_refusal_or_give_bytes_never_a_crash)
{
    struct hostile_case {
        std::string what;
        compression c;
        bytes stream;
        /// Words the failure's message holds beside the compression's name; empty where the
        /// stream must instead give 64 MiB of zeros without a failure.
        std::string says;
    };
    const bytes input = mixed_bytes(200000, 12);
    std::vector<hostile_case> cases;
    for (compression c : {compression::gzip, compression::lz4_legacy, compression::xz, compression::lzma,
                          compression::bzip2, compression::zstd}) {
        const bytes good = packed_by_us(c, input);
        const std::string name = compression_name(c);
        cases.push_back({name + " cut in half", c, cut_to(good, good.size() / 2), "ends before its end"});
        cases.push_back(
            {name + " without its last byte", c, cut_to(good, good.size() - 1), "ends before its end"});
        cases.push_back({name + " of no bytes", c, {}, "ends before its end"});
        if (c != compression::lz4_legacy)
            cases.push_back({name + " with a byte flipped", c, flipped(good, good.size() / 2), "damaged"});
    }
    // A chunk size flipped past what 8 MiB can take; then crafted blocks, each one fault.
    const bytes lz4_good = packed_by_us(compression::lz4_legacy, input);
    cases.push_back({"lz4 chunk size flipped", compression::lz4_legacy, flipped(lz4_good, 7),
                     "more than any 8 MiB compresses to"});
    const bytes tail = {0x50, 'a', 'b', 'c', 'd', 'e'};
    cases.push_back({"lz4 offset of 0", compression::lz4_legacy,
                     lz4_chunk(joined({{0x10, 'a', 0x00, 0x00}, tail})), "a match at an offset of 0"});
    cases.push_back({"lz4 offset past the block's start", compression::lz4_legacy,
                     lz4_chunk(joined({{0x10, 'a', 0x02, 0x00}, tail})),
                     "a match 2 bytes back where the block has given 1"});
    cases.push_back({"lz4 offset into an earlier block", compression::lz4_legacy,
                     joined({lz4_chunk(joined({{0x10, 'a', 0x01, 0x00}, tail})),
                             lz4_block(joined({{0x00, 0x05, 0x00}, tail}))}),
                     "a match 5 bytes back where the block has given 0"});
    cases.push_back({"lz4 literal run past the block's end", compression::lz4_legacy,
                     lz4_chunk({0xf0, 0xff, 0x05, 'a', 'b'}), "a literal run past the block's end"});
    cases.push_back({"lz4 literal length past the block's end", compression::lz4_legacy,
                     lz4_chunk({0xf0, 0xff, 0xff}), "a length past the block's end"});
    cases.push_back({"lz4 declared size past the range", compression::lz4_legacy,
                     lz4_chunk(joined({{0x10, 'a', 0x01, 0x00}, tail}), 1000),
                     "a block of 1000 bytes with 10 left"});
    cases.push_back({"lz4 chunk size past any block", compression::lz4_legacy, lz4_chunk(tail, 16 << 20),
                     "more than any 8 MiB compresses to"});
    bytes huge_match = {0x1f, 'a', 0x01, 0x00};
    huge_match.insert(huge_match.end(), (8 << 20) / 255 + 10, 0xff);
    huge_match.push_back(0x00);
    cases.push_back({"lz4 block that says it holds more than 8 MiB", compression::lz4_legacy,
                     lz4_chunk(joined({huge_match, tail})), "a block of more than 8 MiB"});
    cases.push_back({"lz4 block that ends in a match", compression::lz4_legacy,
                     lz4_chunk({0x10, 'a', 0x01, 0x00}), "ends in a match"});
    cases.push_back({"lz4 offset cut short", compression::lz4_legacy, lz4_chunk({0x10, 'a', 0x01}),
                     "an offset past the block's end"});
    cases.push_back(
        {"lz4 wrong magic", compression::lz4_legacy, flipped(lz4_good, 0), "no legacy frame magic"});
    cases.push_back({"lz4 chunk size cut short", compression::lz4_legacy, joined({lz4_good, {0x07, 0x01}}),
                     "a chunk size cut short"});
    // Dictionaries and windows past the bound, each refused by its size.
    cases.push_back({"xz with a 1 GiB dictionary", compression::xz, xz_with_dictionary(36),
                     "the xz stream needs a 1 GiB dictionary, more than the 8 MiB allowed"});
    cases.push_back({"xz with a 12 MiB dictionary", compression::xz, xz_with_dictionary(23),
                     "the xz stream needs a 12 MiB dictionary, more than the 8 MiB allowed"});
    cases.push_back({"lzma with a 1 GiB dictionary", compression::lzma, lzma_with_dictionary(1u << 30),
                     "the lzma stream needs a 1 GiB dictionary, more than the 8 MiB allowed"});
    cases.push_back({"lzma with a dictionary a byte past the bound", compression::lzma,
                     lzma_with_dictionary((8u << 20) + 1),
                     "the lzma stream needs an 8388609-byte dictionary, more than the 8 MiB allowed"});
    cases.push_back({"lzma with a properties byte past 224", compression::lzma,
                     with_byte(packed_by_us(compression::lzma, input), 0, 225), "a properties byte of 225"});
    // Window descriptors: exponent 20 is 2^30; exponent 13 and mantissa 1 is 8 MiB + 1 MiB.
    cases.push_back({"zstd with a 1 GiB window", compression::zstd, zstd_frame({0x00, 20 << 3}),
                     "the zstd stream needs a 1 GiB window, more than the 8 MiB allowed"});
    cases.push_back({"zstd with a 9 MiB window", compression::zstd, zstd_frame({0x00, 13 << 3 | 1}),
                     "the zstd stream needs a 9 MiB window, more than the 8 MiB allowed"});
    cases.push_back({"zstd of one segment of 64 MiB", compression::zstd, zstd_frame({0xa0, 0, 0, 0, 4}),
                     "the zstd stream needs a 64 MiB window"});
    cases.push_back(
        {"xz read from gzip data", compression::xz, packed_by_us(compression::gzip, input), "no xz header"});
    cases.push_back(
        {"bzip2 read from a cpio archive", compression::bzip2, bytes(4096, '0'), "no bzip2 header"});
    cases.push_back({"gzip of 2 GiB of zeros", compression::gzip, zeros_bomb(2), ""});

    sandbox box;
    const std::size_t bomb_read = 64 * static_cast<std::size_t>(mib);
    for (const hostile_case& h : cases) {
        store_bytes(box.dir / "stream", h.stream);
        const unpacked u = unpacked_by_us(h.c, box.dir / "stream", 0,
                                          static_cast<std::int64_t>(h.stream.size()), 65536, bomb_read);
        if (h.says.empty()) {
            EXPECT_EQ(u.last, 1) << h.what << ": " << u.why;
            EXPECT_GE(u.data.size(), bomb_read) << h.what;
            EXPECT_TRUE(std::all_of(u.data.begin(), u.data.end(), [](unsigned char b) { return b == 0; }))
                << h.what;
            continue;
        }
        EXPECT_EQ(u.last, -1) << h.what << ": " << u.data.size() << " bytes and no failure";
        EXPECT_NE(u.why.find(compression_name(h.c)), std::string::npos) << h.what << ": " << u.why;
        EXPECT_NE(u.why.find(h.says), std::string::npos) << h.what << ": " << u.why;
    }
}

TEST(compression, the_bound_takes_8_mib_and_the_next_size_is_refused)
{
    sandbox box;
    struct bound_case {
        const char* what;
        compression c;
        bytes stream;
        /// The bytes it gives, where it is taken; none where it is refused.
        std::size_t gives;
    };
    const std::size_t refused = 0;
    const std::uint32_t eight = 8 << 20;
    const std::vector<bound_case> cases = {
        {"xz with an 8 MiB dictionary", compression::xz, xz_with_dictionary(22), 20000},
        {"xz with a 12 MiB dictionary", compression::xz, xz_with_dictionary(23), refused},
        {"lzma with an 8 MiB dictionary", compression::lzma, lzma_with_dictionary(eight), 20000},
        {"lzma with a 12 MiB dictionary", compression::lzma, lzma_with_dictionary(12u << 20), refused},
        {"zstd with an 8 MiB window", compression::zstd, zstd_frame({0x00, 13 << 3}), 1},
        {"zstd of one segment of 8 MiB", compression::zstd, zstd_frame({0xa0, 0, 0, 0x80, 0}, eight), eight},
        {"zstd with a 9 MiB window", compression::zstd, zstd_frame({0x00, 13 << 3 | 1}), refused},
        {"zstd of one segment of 8 MiB and a byte", compression::zstd,
         zstd_frame({0xa0, 1, 0, 0x80, 0}, eight + 1), refused},
    };
    for (const bound_case& b : cases) {
        store_bytes(box.dir / "stream", b.stream);
        const unpacked u = unpacked_file(b.c, box.dir / "stream");
        if (b.gives != refused) {
            EXPECT_EQ(u.last, 0) << b.what << ": " << u.why;
            EXPECT_EQ(u.data.size(), b.gives) << b.what;
        } else {
            EXPECT_EQ(u.last, -1) << b.what;
            EXPECT_NE(u.why.find("more than the 8 MiB allowed"), std::string::npos)
                << b.what << ": " << u.why;
        }
    }
}

TEST(compression, lz4_legacy_blocks_hold_4_mib_each)
{
    sandbox box;
    const bytes input = repeating_bytes();
    const bytes stream = packed_by_us(compression::lz4_legacy, input);
    std::vector<std::size_t> sizes;
    for (std::size_t at = 4; at + 4 <= stream.size();) {
        const std::uint32_t packed = static_cast<std::uint32_t>(stream[at]) | stream[at + 1] << 8 |
                                     stream[at + 2] << 16 | static_cast<std::uint32_t>(stream[at + 3]) << 24;
        ASSERT_LE(at + 4 + packed, stream.size());
        store_bytes(box.dir / "chunk",
                    lz4_chunk(bytes(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + packed))));
        const unpacked u = unpacked_file(compression::lz4_legacy, box.dir / "chunk");
        ASSERT_EQ(u.last, 0) << u.why;
        sizes.push_back(u.data.size());
        at += 4 + packed;
    }
    const std::size_t four = 4 * static_cast<std::size_t>(mib);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{four, four, input.size() - 2 * four}));
}

// Blocks with a few bytes changed, read by the block decoder of our own and by liblz4's safe
// one (which the kernel's is): wherever liblz4 takes a block, ours must give the same bytes.
// Ours may refuse a little more (it holds no output buffer's end to match against), never give
// other bytes or take a block that runs past its end.
TEST(compression, lz4_blocks_decode_as_the_reference_decoder_does)
{
    sandbox box;
    std::vector<char> reference(static_cast<std::size_t>(8 * mib));
    unsigned both = 0;
    unsigned only_reference = 0;
    unsigned only_ours = 0;
    unsigned neither = 0;
    std::uint32_t x = 77;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (unsigned round = 0; round < 1500; round++) {
        const bytes plain =
            round % 2 ? mixed_bytes(1000 + next() % 30000, round) : repeating_bytes_short(next());
        std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
        const int packed = LZ4_compress_HC(reinterpret_cast<const char*>(plain.data()), block.data(),
                                           static_cast<int>(plain.size()), static_cast<int>(block.size()), 9);
        ASSERT_GT(packed, 0);
        block.resize(static_cast<std::size_t>(packed));
        // Round 0 of each kind as it is; the others with 1 to 3 bytes changed.
        for (unsigned k = 0; round >= 2 && k < 1 + next() % 3; k++)
            block[next() % block.size()] = static_cast<char>(next());
        const int ref =
            LZ4_decompress_safe(block.data(), reference.data(), packed, static_cast<int>(reference.size()));
        store_bytes(box.dir / "chunk", lz4_chunk(bytes(block.begin(), block.end())));
        const unpacked ours = unpacked_file(compression::lz4_legacy, box.dir / "chunk", 1 + next() % 70000);
        const bool ours_took = ours.last == 0;
        if (ref >= 0 && ours_took) {
            both++;
            ASSERT_EQ(ours.data.size(), static_cast<std::size_t>(ref)) << "round " << round;
            ASSERT_TRUE(ours.data == bytes(reference.begin(), reference.begin() + ref)) << "round " << round;
        } else if (ref >= 0) {
            only_reference++;
            ADD_FAILURE() << "round " << round << ": liblz4 took a block that ours refused: " << ours.why;
        } else if (ours_took) {
            only_ours++;
        } else {
            neither++;
            EXPECT_NE(ours.why.find("lz4 (legacy)"), std::string::npos) << ours.why;
        }
    }
    // Both kinds of outcome must have come up, or the changes tested nothing.
    EXPECT_GT(both, 100u);
    EXPECT_GT(neither, 100u);
    // Ours may take what liblz4 refuses only at its edges: a few of the changed blocks.
    EXPECT_LT(only_ours, 1500u / 20) << both << " taken by both, " << neither << " by neither";
}

TEST(compression, written_streams_are_in_the_form_the_kernel_reads_and_the_same_every_time)
{
    const bytes input = mixed_bytes(300000, 21);
    auto made = [&](compression c) {
        bytes once = packed_by_us(c, input);
        EXPECT_TRUE(packed_by_us(c, input, 7777) == once)
            << compression_name(c) << " differs from run to run";
        return once;
    };
    const bytes gz = made(compression::gzip);
    // No modification time; the extra flags of the best level; Unix.
    EXPECT_TRUE(bytes(gz.begin(), gz.begin() + 10) == (bytes{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0x02, 0x03}));
    const bytes xz = made(compression::xz);
    // Stream flags: a CRC-32 check. The first block: one filter, LZMA2, of a 512 KiB dictionary.
    EXPECT_EQ(xz[6], 0x00);
    EXPECT_EQ(xz[7], 0x01);
    EXPECT_EQ(xz[13] & 0x03, 0);
    EXPECT_EQ(xz[14], 0x21);
    // 2 << (14 / 2 + 11) = 512 KiB.
    EXPECT_EQ(xz[16], 14);
    const bytes lzma = made(compression::lzma);
    EXPECT_EQ(lzma[0], 0x5d);
    EXPECT_EQ(lzma[1] | lzma[2] << 8 | lzma[3] << 16 | lzma[4] << 24, 512 << 10);
    // The size unknown: the stream ends at its end marker.
    EXPECT_TRUE(std::all_of(lzma.begin() + 5, lzma.begin() + 13, [](unsigned char b) { return b == 0xff; }));
    const bytes bz = made(compression::bzip2);
    EXPECT_TRUE(bytes(bz.begin(), bz.begin() + 4) == (bytes{'B', 'Z', 'h', '9'}));
    const bytes zs = made(compression::zstd);
    // A frame with a checksum, of more than one segment, whose window is 2^20.
    EXPECT_EQ(zs[4] & 0x24, 0x04);
    EXPECT_EQ(zs[5], (20 - 10) << 3);
    const bytes lz = made(compression::lz4_legacy);
    EXPECT_TRUE(bytes(lz.begin(), lz.begin() + 4) == (bytes{0x02, 0x21, 0x4c, 0x18}));
    EXPECT_TRUE(made(compression::none) == input);
}

TEST(compression, a_sink_that_fails_fails_the_writer_for_good)
{
    const bytes input = mixed_bytes(1 << 20, 13);
    for (compression c : {compression::none, compression::gzip, compression::lz4_legacy, compression::xz,
                          compression::lzma, compression::bzip2, compression::zstd}) {
        for (const bool throws : {false, true}) {
            std::size_t calls = 0;
            compressor z(c, [&](const unsigned char*, std::size_t) {
                // The first piece (a header, or more) goes through, the second fails.
                if (++calls < 2)
                    return true;
                if (throws)
                    throw std::runtime_error("disk on fire");
                return false;
            });
            bool ok = true;
            for (std::size_t at = 0; ok && at < input.size(); at += 65536)
                ok = z.write(input.data() + at, 65536);
            ok = ok && z.finish();
            EXPECT_FALSE(ok) << compression_name(c);
            EXPECT_NE(z.why().find("could not be written"), std::string::npos)
                << compression_name(c) << ": " << z.why();
            EXPECT_NE(z.why().find(c == compression::none ? "uncompressed" : compression_name(c)),
                      std::string::npos)
                << z.why();
            EXPECT_FALSE(z.write(input.data(), 10)) << compression_name(c);
            EXPECT_FALSE(z.finish()) << compression_name(c);
        }
    }
}

TEST(compression, nothing_is_written_after_the_end)
{
    std::size_t given = 0;
    compressor z(compression::gzip, [&](const unsigned char*, std::size_t n) {
        given += n;
        return true;
    });
    const unsigned char one = 'x';
    ASSERT_TRUE(z.write(&one, 1));
    ASSERT_TRUE(z.finish());
    const std::int64_t ended = z.written();
    EXPECT_EQ(static_cast<std::int64_t>(given), ended);
    EXPECT_FALSE(z.write(&one, 1));
    EXPECT_NE(z.why().find("nothing may be written after"), std::string::npos) << z.why();
    EXPECT_FALSE(z.finish());
    EXPECT_EQ(static_cast<std::int64_t>(given), ended);
    EXPECT_EQ(z.written(), ended);
}

TEST(compression, leading_bytes_name_the_compression)
{
    struct head_case {
        const char* what;
        bytes head;
        compression c;
    };
    const bytes sample = mixed_bytes(1000, 1);
    auto head_of = [&](compression c) { return cut_to(packed_by_us(c, sample), 16); };
    // The .lzma header: properties 0x5d, a dictionary, then the size.
    auto lzma_head = [](unsigned char props, std::uint32_t dictionary) {
        bytes b = {props, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        put_le32_at(b, 1, dictionary);
        return b;
    };
    bytes cpio = {'0', '7', '0', '7', '0', '1'};
    cpio.resize(110, '0');
    const std::vector<head_case> cases = {
        {"gzip", head_of(compression::gzip), compression::gzip},
        {"lz4 legacy", head_of(compression::lz4_legacy), compression::lz4_legacy},
        {"xz", head_of(compression::xz), compression::xz},
        {"lzma", head_of(compression::lzma), compression::lzma},
        {"bzip2", head_of(compression::bzip2), compression::bzip2},
        {"zstd", head_of(compression::zstd), compression::zstd},
        {"cpio", cpio, compression::none},
        {"zeros", bytes(512, 0), compression::none},
        {"nothing", {}, compression::none},
        {"random bytes", pattern(512, 3), compression::none},
        {"lzma of 8 MiB", lzma_head(0x5d, 8u << 20), compression::lzma},
        {"lzma of 6 KiB, 2^12 + 2^11", lzma_head(0x5d, 6u << 10), compression::lzma},
        {"lzma of 4 KiB", lzma_head(0x5d, 4u << 10), compression::lzma},
        {"lzma of 2 KiB", lzma_head(0x5d, 2u << 10), compression::none},
        {"lzma of 5 MiB", lzma_head(0x5d, 5u << 20), compression::none},
        {"lzma properties of 225", lzma_head(225, 8u << 20), compression::none},
        {"lzma properties of 224", lzma_head(224, 8u << 20), compression::lzma},
        {"lzma header cut to 12 bytes", cut_to(lzma_head(0x5d, 8u << 20), 12), compression::none},
        {"gzip of another method", {0x1f, 0x8b, 0x07, 0x00}, compression::none},
        {"bzip2 of block size 0", {'B', 'Z', 'h', '0'}, compression::none},
        {"xz magic cut short", {0xfd, '7', 'z', 'X', 'Z'}, compression::none},
    };
    for (const head_case& h : cases)
        EXPECT_EQ(compression_name(compression_of(h.head.data(), h.head.size())),
                  std::string(compression_name(h.c)))
            << h.what;
}

TEST(compression, names_are_as_messages_give_them_and_all_are_writable)
{
    const std::vector<std::pair<compression, std::string>> names = {
        {compression::none, "none"}, {compression::gzip, "gzip"}, {compression::lz4_legacy, "lz4 (legacy)"},
        {compression::xz, "xz"},     {compression::lzma, "lzma"}, {compression::bzip2, "bzip2"},
        {compression::zstd, "zstd"},
    };
    for (const auto& [c, name] : names) {
        EXPECT_EQ(compression_name(c), name);
        EXPECT_TRUE(writable(c)) << name;
    }
}

} // namespace
