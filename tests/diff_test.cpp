// diff_test.cpp - tarnifex-diff: pairs of images against counts the test makes from their bytes, in text
// and JSON; its trouble, -q, -b and the 80-column rule; a real ext4 made sparse twice
#include "image_builder.h"
#include "sandbox.h"
#include "sparse_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using diff_json = nlohmann::json;

// Each run in the file takes its options from here; without the tool name set, the sandbox would
// not be told to run the diff command. A test that needs more, such as an image on a pipe, changes
// the copy it gets back.
run_options diffing()
{
    run_options o;
    o.tool = "tarnifex-diff";
    return o;
}

// What the comparison must find between two runs of bytes, worked out here
// byte by byte over the length they share.
struct expected_counts {
    // Offsets count from 0 within the part compared, and -1 stands for no difference found. The
    // JSON checks turn that -1 into null, so it must stay a value no real offset can take.
    std::int64_t differing = 0, ranges = 0, first = -1, last = -1;
};

expected_counts count_differences(const bytes& a, const bytes& b)
{
    expected_counts c;
    bool in_range = false;
    // Stopping at the shorter length means bytes that one side alone has are not counted as
    // differing. That the lengths differ is told by the state, not by these counts.
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); k++) {
        if (a[k] == b[k]) {
            in_range = false;
            continue;
        }
        c.differing++;
        // Adds 1 only on the first differing byte of a run, because in_range is still false there.
        // Flips at 0, 1, 2, 100 and 2999 give 5 differing bytes in 3 ranges, first 0 and last
        // 2999.
        c.ranges += !in_range;
        in_range = true;
        if (c.first < 0)
            c.first = static_cast<std::int64_t>(k);
        c.last = static_cast<std::int64_t>(k);
    }
    return c;
}

std::string state_between(const bytes& a, const bytes& b)
{
    // Size is looked at first, so a part that merely lost its tail is "resized" even though its
    // shared bytes are equal: 4096 against 4095 bytes with the same beginning is neither "same"
    // nor "changed".
    if (a.size() != b.size())
        return "resized";
    return count_differences(a, b).differing > 0 ? "changed" : "same";
}

// The text's words for what happened to an item of these bytes, with -b.
std::string described_exactly(const bytes& a, const bytes& b)
{
    const auto n = [](std::size_t k) { return std::to_string(k) + (k == 1 ? " byte" : " bytes"); };
    const expected_counts c = count_differences(a, b);
    const std::string state = state_between(a, b);
    if (state == "same")
        return "same";
    std::string counted;
    // Left empty when only the length changed. The last return tests the same count again, so an
    // empty text is not put after "over the first".
    if (c.differing > 0)
        counted =
            n(static_cast<std::size_t>(c.differing)) + " in " + std::to_string(c.ranges) +
            (c.ranges == 1 ? " range" : " ranges") +
            (c.first == c.last ? ", offset " + std::to_string(c.first)
                               : ", offsets " + std::to_string(c.first) + " to " + std::to_string(c.last));
    if (state == "changed")
        return "changed, " + counted;
    const std::string common = n(std::min(a.size(), b.size()));
    // Both sizes are given, then what the shared beginning shows. A part one byte shorter and
    // otherwise equal reads "resized 4096 bytes -> 4095 bytes, the first 4095 bytes same".
    return "resized " + n(a.size()) + " -> " + n(b.size()) +
           (c.differing > 0 ? "; over the first " + common + ", " + counted
                            : ", the first " + common + " same");
}

// Lines broken at spaces past 80 columns, as the command breaks them.
std::string wrapped_at_80(const std::string& line, std::size_t indent)
{
    std::string out;
    std::string now(indent, ' ');
    bool first = true;
    std::size_t from = 0;
    // The last word ends at line.size(), which puts from one past it and ends the loop. With <= an
    // empty line still goes round once, as one empty word, and gives a line of its indent alone.
    while (from <= line.size()) {
        std::size_t space = line.find(' ', from);
        if (space == std::string::npos)
            space = line.size();
        const std::string word = line.substr(from, space - from);
        from = space + 1;
        // The 1 is the space before the word, so a line of exactly 80 columns is kept. The first
        // word is not moved down, since that would leave a line of nothing but indent; a single
        // word too long for the width stays whole.
        if (!first && now.size() + 1 + word.size() > 80) {
            out += now + "\n";
            // The word that did not fit begins the next line straight away, so the step below that
            // adds a space and a word is skipped. A layer line, indented by 2, goes on at column
            // 6.
            now = std::string(indent + 4, ' ') + word;
            continue;
        }
        now += (first ? "" : " ") + word;
        first = false;
    }
    return out + now + "\n";
}

// A sparse image of the same expanded bytes as another, laid out another
// way: one raw chunk a block, zeros included.
bytes block_by_block(const bytes& expanded, std::uint32_t block)
{
    // The length of expanded must be a multiple of block, as each round copies a full block from
    // it. The 176 bytes of mixed_sparse in blocks of 16 become 11 chunks, each of 12 bytes of
    // chunk header and 16 of data.
    sparse_builder s;
    s.block = block;
    for (std::size_t at = 0; at < expanded.size(); at += block)
        s.chunk(0xcac1, 1, 12 + block,
                bytes(expanded.begin() + static_cast<long>(at),
                      expanded.begin() + static_cast<long>(at + block)));
    // Set before build(), so that the builder's own record of the expanded bytes is the data the
    // chunks were cut from.
    s.expanded = expanded;
    return s.build();
}

// The sparse system partition the sparse rows start from: raw data, a
// don't-care run, a fill and more data, in blocks of 16 bytes.
sparse_builder mixed_sparse()
{
    sparse_builder s;
    // The order of the calls is the layout: raw data at bytes 0 to 47, the hole at 48 to 111, the
    // fill at 112 to 143 and raw data at 144 to 175. The row that flips 49, 50, 60 and 161
    // therefore hits the hole three times and the last raw chunk once, 4 bytes in 3 ranges.
    s.raw(3, 5).hole(4).fill(2, 0xdeadbeef).raw(2, 7);
    return s;
}

image_builder with_system(const bytes& part)
{
    image_builder b = image_builder::standard();
    // Index 3 is partition 4, system.img in the standard names. The expectations look for a layer
    // at this same index, so the two must move together.
    b.parts[3] = part;
    return b;
}

// Takes its bytes by value, so the image passed in stays as it was and can serve as the other
// side. An XOR with a value other than zero changes the byte whatever it held, so each offset
// listed is sure to differ; an offset listed twice would be changed back. Offsets must lie within
// the bytes.
bytes xored_at(bytes b, const std::vector<std::size_t>& at)
{
    for (const std::size_t k : at)
        b[k] ^= 0x5a;
    return b;
}

// A pair of images, and where partition 4 holds a sparse image on both
// sides, the bytes each expands to.
struct diff_pair {
    const char* name;
    // Functions rather than finished images, so the table holds no image bytes and each test
    // builds its own pair.
    std::function<image_builder()> a, b;
    // Null where no layer is expected; the JSON check then demands an empty list of layers for
    // partition 4 too.
    std::function<std::pair<bytes, bytes>()> expanded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the raw bytes of the struct instead of the row's name.
void PrintTo(const diff_pair& p, std::ostream* os) { *os << p.name; }

// clang-format off
const std::vector<diff_pair> diff_pairs = {
    {"identical", image_builder::standard, image_builder::standard, nullptr},
    {"bytes_flipped_at_known_places", image_builder::standard,
     [] {
         // Partition 2 must come out as 5 bytes in 3 ranges, offsets 0 to 2999, and partition 4 as
         // the single offset 5000, which uses the wording for one byte and one range.
         image_builder b = image_builder::standard();
         b.parts[1] = xored_at(b.parts[1], {0, 1, 2, 100, 2999});
         b.parts[3] = xored_at(b.parts[3], {5000});
         return b;
     }, nullptr},
    // A range across the 1 MiB pieces the command reads in is one range.
    {"a_range_across_two_pieces", [] { return sized({2 * mib + 10}); },
     [] {
         image_builder b = sized({2 * mib + 10});
         // The first four flips lie on both sides of the 1 MiB line and the fifth is the very last
         // byte. That is 5 bytes in 2 ranges, offsets 1048574 to 2097161; a comparison that closed
         // its range at the end of a piece would count 3.
         const std::size_t m = mib;
         b.parts[0] = xored_at(b.parts[0], {m - 2, m - 1, m, m + 1, 2 * m + 9});
         return b;
     }, nullptr},
    {"a_partition_resized", image_builder::standard,
     [] {
         image_builder b = image_builder::standard();
         // What these two partitions should be called is not written in the row: the expectations
         // work it out from the sizes and bytes of both sides.
         b.parts[2] = pattern(2100, 2);
         b.parts[4] = xored_at(pattern(900, 4), {10, 11});
         return b;
     }, nullptr},
    {"one_added", [] { return sized({100, 200}); }, [] { return sized({100, 200, 300}); }, nullptr},
    {"one_removed", [] { return sized({100, 200, 300}); }, [] { return sized({100, 200}); }, nullptr},
    {"header_words_changed", image_builder::standard,
     [] { return image_builder::standard().with_words(5, 0x12345678); }, nullptr},
    {"the_count_and_a_numbered_eighth", image_builder::standard,
     [] {
         image_builder b = image_builder::standard();
         // One push changes several things at once: the header's count goes from 7 to 8, an entry
         // is added, and b no longer has the seven partitions that earn the standard names, so the
         // new one is b.bin.8.
         b.parts.push_back(pattern(4096, 8));
         return b;
     }, nullptr},
    {"bytes_before_the_partitions", [] { return image_builder::standard().with_lead(pattern(40, 9)); },
     [] { return image_builder::standard().with_lead(xored_at(pattern(40, 9), {3})); }, nullptr},
    {"sparse_relaid_from_the_same_bytes", [] { return with_system(mixed_sparse().build()); },
     [] { return with_system(block_by_block(mixed_sparse().expanded, 16)); },
     [] { return std::make_pair(mixed_sparse().expanded, mixed_sparse().expanded); }},
    {"sparse_relaid_from_changed_bytes", [] { return with_system(mixed_sparse().build()); },
     [] { return with_system(block_by_block(xored_at(mixed_sparse().expanded, {49, 50, 60, 161}), 16)); },
     [] { return std::make_pair(mixed_sparse().expanded, xored_at(mixed_sparse().expanded, {49, 50, 60, 161})); }},
    {"sparse_mostly_holes_changed_in_data",
     [] { return with_system(sparse_builder().raw(1, 5).hole(100000).raw(1, 6).build()); },
     [] { return with_system(sparse_builder().raw(1, 5).hole(100000).raw(1, 7).build()); },
     [] {
         // At 16 bytes a block this expands to 1600032 bytes, nearly all of them hole, and only
         // the last block, from offset 1600016 on, holds the change. A difference there is found
         // only if offsets are carried right across the hole.
         return std::make_pair(sparse_builder().raw(1, 5).hole(100000).raw(1, 6).expanded,
                               sparse_builder().raw(1, 5).hole(100000).raw(1, 7).expanded);
     }},
};
// clang-format on

std::string name_in(const image_builder& img, const std::string& path, std::size_t i)
{
    // The standard names apply only to an image of exactly seven partitions; otherwise the name is
    // the path as given on the command line and the number from 1. Index 2 of a three-part b.bin
    // is b.bin.3.
    return img.parts.size() == 7 ? std_names[i] : path + "." + std::to_string(i + 1);
}

// The whole text the command must write with -b, from the two images'
// parts, words and lead alone.
std::string expected_text(const image_builder& a, const image_builder& b, const diff_pair& p)
{
    // The result is compared with the output as one string, so the order here is part of what is
    // tested: header words, partition count, bytes before the partitions, then the partitions by
    // number. Two identical images give an empty text.
    std::string out;
    char line[96];
    if (a.words[0] != b.words[0]) {
        std::snprintf(line, sizeof line, "header: word at offset 8: 0x%08x -> 0x%08x", a.words[0],
                      b.words[0]);
        out += wrapped_at_80(line, 0);
    }
    if (a.words[1] != b.words[1]) {
        std::snprintf(line, sizeof line, "header: word at offset 12: 0x%08x -> 0x%08x", a.words[1],
                      b.words[1]);
        out += wrapped_at_80(line, 0);
    }
    if (a.parts.size() != b.parts.size())
        out += wrapped_at_80("header: partition count: " + std::to_string(a.parts.size()) + " -> " +
                                 std::to_string(b.parts.size()),
                             0);
    if (a.lead != b.lead)
        out += wrapped_at_80("bytes before the partitions: " + described_exactly(a.lead, b.lead), 0);
    const auto n = [](std::size_t k) { return std::to_string(k) + (k == 1 ? " byte" : " bytes"); };
    // Runs to the larger count, so partitions at the end of the longer image are reported. Each of
    // those takes its name from the image that has it; partitions on both sides are named as in a.
    for (std::size_t i = 0; i < std::max(a.parts.size(), b.parts.size()); i++) {
        const std::string number = std::to_string(i + 1) + " ";
        if (i >= a.parts.size()) {
            out += wrapped_at_80(number + name_in(b, "b.bin", i) + ": added, " + n(b.parts[i].size()), 0);
            continue;
        }
        if (i >= b.parts.size()) {
            out += wrapped_at_80(number + name_in(a, "a.bin", i) + ": removed, " + n(a.parts[i].size()), 0);
            continue;
        }
        // An equal partition gets no line in the text, and so no line for its layer, whereas the
        // JSON lists it as "same".
        if (a.parts[i] == b.parts[i])
            continue;
        out += wrapped_at_80(
            number + name_in(a, "a.bin", i) + ": " + described_exactly(a.parts[i], b.parts[i]), 0);
        // Reached only when the sparse forms differ. Two layouts of the same bytes therefore give
        // a changed or resized system.img followed by "system.img.raw: same".
        if (i == 3 && p.expanded) {
            const auto [xa, xb] = p.expanded();
            out += wrapped_at_80("system.img.raw: " + described_exactly(xa, xb), 2);
        }
    }
    return out;
}

// Serves partitions, layers and the bytes outside them alike, since all three carry the same
// fields. The text in what tells which entry failed.
void expect_counts(const diff_json& j, const bytes& a, const bytes& b, const std::string& what)
{
    const expected_counts c = count_differences(a, b);
    EXPECT_EQ(j["state"], state_between(a, b)) << what;
    EXPECT_EQ(j["size"]["a"], a.size()) << what;
    EXPECT_EQ(j["size"]["b"], b.size()) << what;
    EXPECT_EQ(j["differing_bytes"], c.differing) << what;
    EXPECT_EQ(j["ranges"], c.ranges) << what;
    // Equal bytes leave first at -1, which must appear in the document as null and not as a
    // number.
    EXPECT_EQ(j["first_difference"], c.first < 0 ? diff_json(nullptr) : diff_json(c.first)) << what;
    EXPECT_EQ(j["last_difference"], c.last < 0 ? diff_json(nullptr) : diff_json(c.last)) << what;
}

// The document's fields, each against what the two builders say.
void expect_document(const diff_json& doc, const image_builder& a, const image_builder& b, const diff_pair& p)
{
    EXPECT_EQ(doc["same"], a.build() == b.build());
    EXPECT_EQ(doc["a"]["image"], "a.bin");
    EXPECT_EQ(doc["b"]["problems"], diff_json::array());
    EXPECT_EQ(doc["trouble"], diff_json::array());
    // Built in the order the document must keep, as JSON arrays compare element by element:
    // word_8, word_12, then part_count. Words that agree are left out, so equal headers give an
    // empty array.
    diff_json header = diff_json::array();
    const char* words[] = {"word_8", "word_12"};
    for (int k = 0; k < 2; k++)
        if (a.words[k] != b.words[k])
            header.push_back({{"name", words[k]}, {"a", a.words[k]}, {"b", b.words[k]}});
    if (a.parts.size() != b.parts.size())
        header.push_back({{"name", "part_count"}, {"a", a.parts.size()}, {"b", b.parts.size()}});
    EXPECT_EQ(doc["header"], header);
    // A failed ASSERT leaves only this function, and the calling test goes on. It stands before
    // the indexing below, which needs both entries to be there.
    ASSERT_EQ(doc["outside"].size(), 2u);
    expect_counts(doc["outside"][0], a.lead, b.lead, "before the partitions");
    EXPECT_EQ(doc["outside"][1]["state"], "same");

    const std::size_t count = std::max(a.parts.size(), b.parts.size());
    ASSERT_EQ(doc["partitions"].size(), count);
    for (std::size_t i = 0; i < count; i++) {
        const diff_json& j = doc["partitions"][i];
        const std::string what = "partition " + std::to_string(i + 1);
        EXPECT_EQ(j["number"], i + 1) << what;
        if (i >= a.parts.size() || i >= b.parts.size()) {
            const bool added = i >= a.parts.size();
            EXPECT_EQ(j["name"], added ? name_in(b, "b.bin", i) : name_in(a, "a.bin", i)) << what;
            EXPECT_EQ(j["state"], added ? "added" : "removed") << what;
            EXPECT_EQ(j["size"]["a"], added ? diff_json(nullptr) : diff_json(a.parts[i].size())) << what;
            EXPECT_EQ(j["size"]["b"], added ? diff_json(b.parts[i].size()) : diff_json(nullptr)) << what;
            // With one side absent there was no comparison, so the count must be null; 0 would
            // claim that the bytes are equal.
            EXPECT_TRUE(j["differing_bytes"].is_null()) << what;
            continue;
        }
        // The name comes from a even when b would name it otherwise. In the row with an eighth
        // partition the first seven keep their standard names, though b has eight.
        EXPECT_EQ(j["name"], name_in(a, "a.bin", i)) << what;
        expect_counts(j, a.parts[i], b.parts[i], what);
        EXPECT_EQ(j["header_fields"], diff_json::array()) << what;
        // The same condition as in the text, but asked of equal partitions too, since the JSON has
        // an entry for each of them.
        if (i == 3 && p.expanded) {
            ASSERT_EQ(j["layers"].size(), 1u) << j.dump();
            EXPECT_EQ(j["layers"][0]["name"], "system.img.raw");
            const auto [xa, xb] = p.expanded();
            expect_counts(j["layers"][0], xa, xb, "system.img.raw");
        } else {
            EXPECT_EQ(j["layers"], diff_json::array()) << what;
        }
    }
}

class diff_pairs_compared : public testing::TestWithParam<diff_pair> {};

// Each pair as text with -b (the whole of it, as the counts say), and as
// JSON parsed back field by field; the status says whether they differ.
TEST_P(diff_pairs_compared, as_the_bytes_say)
{
    const diff_pair& p = GetParam();
    sandbox box;
    const image_builder a = p.a();
    const image_builder b = p.b();
    a.write((box.dir / "a.bin").string());
    b.write((box.dir / "b.bin").string());
    // Equality of the whole built images decides the status: 0 for same and 1 for different, for
    // both forms of output.
    const bool same = a.build() == b.build();

    const run_result as_text = box.run({"-b", "a.bin", "b.bin"}, diffing());
    EXPECT_EQ(as_text.status, same ? 0 : 1);
    EXPECT_EQ(as_text.err, "");
    EXPECT_EQ(as_text.out, expected_text(a, b, p));

    const run_result doc = box.run({"--json", "a.bin", "b.bin"}, diffing());
    EXPECT_EQ(doc.status, same ? 0 : 1);
    EXPECT_EQ(doc.err, "");
    // The false turns exceptions off: output that is not JSON comes back as a discarded value, and
    // the next line can then show what was written.
    const diff_json parsed = diff_json::parse(doc.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << doc.out;
    expect_document(parsed, a, b, p);
}

INSTANTIATE_TEST_SUITE_P(table, diff_pairs_compared, testing::ValuesIn(diff_pairs),
                         [](const testing::TestParamInfo<diff_pair>& i) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique, which is why the rows are named with
                             // underscores.
                             return std::string(i.param.name);
                         });

// Without -b, sizes and counts are in the listing's units; offsets stay
// exact; -q says nothing either way, and only the status tells.
TEST(diff, human_units_by_default_and_nothing_at_all_with_q)
{
    sandbox box;
    image_builder a = image_builder::sized({3 * mib, 100});
    image_builder b = a;
    // Flipping all 8 bits makes each of the 2048 bytes differ, so they form one unbroken range,
    // 5000 to 7047, and the count prints as 2K.
    for (std::size_t k = 5000; k < 5000 + 2048; k++)
        b.parts[0][k] ^= 0xff;
    // The same pattern as the 100-byte partition in a, only longer, so within the shared 100 bytes
    // nothing differs but offset 3. The new length of 1500 prints as 1.5K.
    b.parts[1] = xored_at(pattern(1500, 101), {3});
    a.write((box.dir / "a.bin").string());
    b.write((box.dir / "b.bin").string());
    const run_result r = box.run({"a.bin", "b.bin"}, diffing());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1 a.bin.1: changed, 2K in 1 range, offsets 5000 to 7047\n"
                     "2 a.bin.2: resized 100B -> 1.5K; over the first 100B, 1B in 1 range, offset 3\n");

    for (const std::string other : {"a.bin", "b.bin"}) {
        const run_result q = box.run({"-q", "a.bin", other}, diffing());
        // Comparing a.bin with itself covers status 0, the second round status 1; with no output
        // the status is all a caller gets.
        EXPECT_EQ(q.status, other == "a.bin" ? 0 : 1);
        EXPECT_EQ(q.out, "");
        EXPECT_EQ(q.err, "");
    }
    // Quiet over --json too: nothing, as cmp -s.
    const run_result q = box.run({"--json", "--quiet", "a.bin", "b.bin"}, diffing());
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out, "");
}

// No line of the text is wider than 80 columns, however long the names: a
// long line is broken at spaces, what follows indented by 4 more, and put
// back together it is the line unbroken.
TEST(diff, text_fits_80_columns)
{
    sandbox box;
    // 64 characters without a space, so a break can come only after the name and little room is
    // left for the rest.
    const std::string path = "a-firmware-download-with-a-name-as-long-as-vendors-give-them.bin";
    image_builder a = image_builder::sized({70000, 300});
    image_builder b = a;
    b.parts[0] = xored_at(pattern(80000, 100), {7, 9, 11, 60001});
    // Its line reads "changed, 2 bytes in 2 ranges, offsets 1 to 299". Number, name and colon take
    // 69 columns, "changed," brings it to 78 and the 2 to exactly 80, so the break falls right
    // after the 2, at the limit itself.
    b.parts[1] = xored_at(b.parts[1], {1, 299});
    a.write((box.dir / path).string());
    b.write((box.dir / "b.bin").string());
    const run_result r = box.run({"-b", path, "b.bin"}, diffing());
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<std::string> joined;
    for (const std::string& line : lines_of(r.out)) {
        EXPECT_LE(line.size(), 80u) << line;
        // A line that begins with four spaces continues the one before; a new entry here begins
        // with its number. The break took away one space, so one is put back in place of the
        // indent.
        if (line.rfind("    ", 0) == 0 && !joined.empty())
            joined.back() += " " + line.substr(4);
        else
            joined.push_back(line);
    }
    // Fewer joined lines than printed ones shows that something was really broken; short lines
    // alone would meet the other checks without testing the wrapping.
    EXPECT_GT(lines_of(r.out).size(), joined.size()) << r.out;
    // Made without wrapped_at_80, so this checks the breaking apart from the helper that imitates
    // it.
    const std::vector<std::string> whole = {"1 " + path + ".1: " + described_exactly(a.parts[0], b.parts[0]),
                                            "2 " + path + ".2: " + described_exactly(a.parts[1], b.parts[1])};
    EXPECT_EQ(joined, whole);
}

struct diff_trouble {
    const char* name;
    std::function<image_builder()> a; // written to a.bin; none when empty
    // The row sets the order of the files, so the one in trouble can be first or second.
    std::vector<std::string> args;
    int status;
    // The whole of standard error, with its final newline.
    std::string err;
};

void PrintTo(const diff_trouble& t, std::ostream* os) { *os << t.name; }

// Must stay above the table: objects at namespace scope in one file are initialised from top to
// bottom, and the rows copy this string.
const std::string diff_usage = "usage: tarnifex-diff [-b] [-q] [--json] A B\n";

// clang-format off
const std::vector<diff_trouble> diff_troubles = {
    {"a_missing", nullptr, {"nothing.bin", "b.bin"}, 2, "tarnifex-diff: nothing.bin: No such file or directory\n"},
    {"b_missing", image_builder::standard, {"a.bin", "nothing.bin"}, 2,
     "tarnifex-diff: nothing.bin: No such file or directory\n"},
    {"a_directory", nullptr, {".", "b.bin"}, 2, "tarnifex-diff: .: Is a directory\n"},
    {"not_an_image", [] { return image_builder::standard().with_magic("WUX"); }, {"a.bin", "b.bin"}, 2,
     "tarnifex-diff: a.bin: not an image: it does not begin with \"WUG\"\n"},
    {"shorter_than_the_header", [] { return image_builder{}.cut(1928 - 100); }, {"b.bin", "a.bin"}, 2,
     "tarnifex-diff: a.bin: 100 bytes, shorter than the 1928-byte header\n"},
    {"more_partitions_than_the_table_holds", [] { return sized({10}).with_count(478); }, {"a.bin", "b.bin"}, 2,
     "tarnifex-diff: a.bin: not an image: its header lists 478 partitions, more than the 477 its table holds\n"},
    {"a_pipe", nullptr, {"/dev/stdin", "b.bin"}, 2,
     "tarnifex-diff: /dev/stdin: no length: it is a pipe or another stream\n"},
    {"one_image", nullptr, {"b.bin"}, 64, diff_usage},
    {"three_images", nullptr, {"b.bin", "b.bin", "b.bin"}, 64, diff_usage},
    {"an_unknown_option", nullptr, {"-x", "b.bin", "b.bin"}, 64, diff_usage},
};
// clang-format on

class diff_troubled : public testing::TestWithParam<diff_trouble> {};

// Trouble has status 2 and one line naming the file, whatever else the
// options ask; with --json a document that says the same.
TEST_P(diff_troubled, says_which_file)
{
    const diff_trouble& t = GetParam();
    sandbox box;
    // Calling an empty std::function would throw, so rows without an image simply leave a.bin
    // unwritten.
    if (t.a)
        t.a().write((box.dir / "a.bin").string());
    // A sound b.bin is there for each row, so what goes wrong comes from the row's own file or
    // arguments.
    image_builder::standard().write((box.dir / "b.bin").string());
    for (const char* form : {"", "--json", "-q"}) {
        std::vector<std::string> args = t.args;
        // The empty form adds no argument; passing it on would give the command an empty file
        // name. Options go in front of the row's own arguments.
        if (*form)
            args.insert(args.begin(), form);
        run_options o = diffing();
        // An image on a pipe only where the row reads one: a run that ends
        // without reading its standard input would leave the write to fail.
        o.stdin_pipe = std::find(args.begin(), args.end(), "/dev/stdin") != args.end();
        const bytes piped = image_builder::standard().build();
        o.stdin_data.assign(piped.begin(), piped.end());
        const run_result r = box.run(args, o);
        EXPECT_EQ(r.status, t.status) << form;
        // Checked for all three forms: -q silences the comparison but not the trouble, and --json
        // does not move it away from standard error.
        EXPECT_EQ(r.err, t.err) << form;
        // A usage error, status 64, gives no document even with --json, so the JSON checks apply
        // only to trouble with a file.
        if (t.status == 64 || std::string(form) != "--json") {
            EXPECT_EQ(r.out, "") << form;
            continue;
        }
        const diff_json doc = diff_json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        // Null, as the question was not answered; false would say that the images differ.
        EXPECT_TRUE(doc["same"].is_null());
        // The document holds the message without the command's name or the line's end:
        // "tarnifex-diff: " is 15 characters and the newline one more, hence 15 and size less 16.
        EXPECT_EQ(doc["trouble"], diff_json::array({t.err.substr(15, t.err.size() - 16)}));
        EXPECT_EQ(doc["partitions"], diff_json::array());
    }
}

INSTANTIATE_TEST_SUITE_P(table, diff_troubled, testing::ValuesIn(diff_troubles),
                         [](const testing::TestParamInfo<diff_trouble>& i) {
                             return std::string(i.param.name);
                         });

// An image that would not come out whole is compared as far as it holds,
// each of its problems named as the listing names it; a sparse table that
// does not add up on one side leaves its layer uncompared, said once.
TEST(diff, a_damaged_image_is_compared_as_far_as_it_holds)
{
    sandbox box;
    const bytes sparse = mixed_sparse().build();
    bytes broken_table = sparse;
    // The header's block count one more than the chunks add up to.
    broken_table[16] = static_cast<unsigned char>(broken_table[16] + 1);
    with_system(sparse).write((box.dir / "a.bin").string());
    // The cut takes the last byte of the file, which belongs to partition 7, so the two kinds of
    // damage fall in different partitions.
    with_system(broken_table).cut(1).write((box.dir / "b.bin").string());
    const run_result r = box.run({"-b", "a.bin", "b.bin"}, diffing());
    // Status 1 and not 2: a damaged image that can still be read yields a comparison, with its
    // problems on standard error.
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    // Sizes come from the image with the good table; the broken one is just as long, as only a
    // value in it was changed.
    EXPECT_EQ(err[0], "tarnifex-diff: b.bin: the file is 1 byte shorter than its header says (" +
                          std::to_string(with_system(sparse).build().size() - 1) + " of " +
                          std::to_string(with_system(sparse).build().size()) +
                          " bytes): tarnifex warns and writes only what is there");
    EXPECT_EQ(err[1], "tarnifex-diff: b.bin: partition 7 (vfat.bin) is cut short: the file holds 4095 of its "
                      "4096 bytes");
    // Only the beginning and the end of this message are fixed. The reason in the brackets is left
    // open, so its wording can change without breaking the test.
    EXPECT_EQ(err[2].rfind("tarnifex-diff: b.bin: partition 4 (system.img) is an Android sparse image whose "
                           "chunk table does not add up (",
                           0),
              0u)
        << err[2];
    // The expected ending, "): no system.img.raw", is 20 characters long.
    EXPECT_EQ(err[2].substr(err[2].size() - 20), "): no system.img.raw");
    EXPECT_EQ(r.out, "4 system.img: changed, 1 byte in 1 range, offset 16\n"
                     "  system.img.raw: not compared: unreadable in b.bin\n"
                     "7 vfat.bin: resized 4096 bytes -> 4095 bytes, the first 4095 bytes same\n");

    const run_result doc = box.run({"--json", "a.bin", "b.bin"}, diffing());
    const diff_json j = diff_json::parse(doc.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << doc.out;
    EXPECT_EQ(j["b"]["problems"].size(), 3u);
    EXPECT_EQ(j["a"]["problems"], diff_json::array());
    const diff_json& layer = j["partitions"][3]["layers"][0];
    EXPECT_EQ(layer["state"], "unreadable");
    // Each side has its own reason, null for the side whose table could be read. The reason for b
    // is the line from standard error without the command and file name.
    EXPECT_TRUE(layer["unreadable"]["a"].is_null());
    EXPECT_EQ("tarnifex-diff: b.bin: " + layer["unreadable"]["b"].get<std::string>(), err[2]);
    EXPECT_EQ(j["partitions"][6]["state"], "resized");
}

// A partition that holds a sparse image on one side alone has its expanded
// form added (or removed), with its size.
TEST(diff, a_layer_one_side_lacks_is_added_or_removed)
{
    sandbox box;
    const sparse_builder s = mixed_sparse();
    // Partition 4 of a holds the plain expanded bytes and b the sparse form of the same bytes, so
    // only b has a layer.
    with_system(s.expanded).write((box.dir / "a.bin").string());
    with_system(s.build()).write((box.dir / "b.bin").string());
    // The same two files in the other order: what was added must now be removed, with the same
    // size, 176 bytes.
    for (const bool reversed : {false, true}) {
        const run_result r =
            box.run({"-b", reversed ? "b.bin" : "a.bin", reversed ? "a.bin" : "b.bin"}, diffing());
        EXPECT_EQ(r.status, 1);
        // Partition 4 alone differs, and its layer follows it, so the layer's line is the last.
        EXPECT_EQ(lines_of(r.out).back(), std::string("  system.img.raw: ") +
                                              (reversed ? "removed, " : "added, ") +
                                              std::to_string(s.expanded.size()) + " bytes")
            << r.out;
    }
}

// A real ext4 made sparse by img2simg with two block sizes is the same file
// system, though the partitions differ; with a file changed inside, the
// expanded bytes differ exactly where the two raw file systems do.
TEST(diff, ext4_made_sparse_by_img2simg_twice)
{
    const std::string img2simg = find_system_tool("img2simg");
    const std::string mkfs = find_system_tool("mkfs.ext4");
    const std::string debugfs = find_system_tool("debugfs");
    // Without these tools the test is skipped, not failed, so the suite still runs on a machine
    // that lacks them.
    if (img2simg.empty() || mkfs.empty() || debugfs.empty())
        GTEST_SKIP() << "img2simg (android-sdk-libsparse-utils) or e2fsprogs is missing";
    sandbox box;
    const fs::path d = box.dir;
    fs::create_directories(d / "tree/etc");
    write_file(d / "tree/etc/build.prop", {'a', '=', '1', '\n'});
    // Lies outside tree, so mkfs does not pick it up; it is the replacement that debugfs writes in
    // later, of the same length and with one character changed.
    write_file(d / "build.prop", {'a', '=', '2', '\n'});
    // With -d, mkfs.ext4 fills the file system from a directory, so nothing has to be mounted.
    ASSERT_TRUE(run_tool({mkfs, "-q", "-F", "-L", "system", "-d", (d / "tree").string(),
                          (d / "one.raw").string(), "4M"},
                         box.logs / "mkfs")
                    .first);
    // Copied rather than made by a second mkfs, which would give new identifiers and times; the
    // differences are then only those that the edit below makes.
    fs::copy_file(d / "one.raw", d / "two.raw");
    // Removed first because debugfs does not write over a file that exists.
    ASSERT_TRUE(
        run_tool({debugfs, "-w", "-R", "rm /etc/build.prop", (d / "two.raw").string()}, box.logs / "rm")
            .first);
    ASSERT_TRUE(run_tool({debugfs, "-w", "-R", "write " + (d / "build.prop").string() + " /etc/build.prop",
                          (d / "two.raw").string()},
                         box.logs / "write")
                    .first);
    ASSERT_TRUE(
        run_tool({img2simg, (d / "one.raw").string(), (d / "one.simg").string()}, box.logs / "s1").first);
    // The last argument is the block size, 8192 in place of the default 4096, so the same raw
    // bytes are laid out in other chunks.
    ASSERT_TRUE(
        run_tool({img2simg, (d / "one.raw").string(), (d / "wide.simg").string(), "8192"}, box.logs / "s2")
            .first);
    ASSERT_TRUE(
        run_tool({img2simg, (d / "two.raw").string(), (d / "two.simg").string()}, box.logs / "s3").first);
    with_system(slurp(d / "one.simg")).write((d / "one.bin").string());
    with_system(slurp(d / "wide.simg")).write((d / "wide.bin").string());
    with_system(slurp(d / "two.simg")).write((d / "two.bin").string());

    const run_result wide = box.run({"--json", "one.bin", "wide.bin"}, diffing());
    EXPECT_EQ(wide.status, 1);
    const diff_json w = diff_json::parse(wide.out, nullptr, false);
    ASSERT_FALSE(w.is_discarded()) << wide.out;
    // Worked out from the two files, since whether their lengths differ depends on how img2simg
    // lays them out.
    EXPECT_EQ(w["partitions"][3]["state"], state_between(slurp(d / "one.simg"), slurp(d / "wide.simg")));
    ASSERT_EQ(w["partitions"][3]["layers"].size(), 1u);
    // The raw file is passed as both sides: the layer must be "same" with no differing bytes, null
    // offsets and the full raw size on each side.
    expect_counts(w["partitions"][3]["layers"][0], slurp(d / "one.raw"), slurp(d / "one.raw"), "wide");

    const run_result two = box.run({"--json", "one.bin", "two.bin"}, diffing());
    EXPECT_EQ(two.status, 1);
    const diff_json t = diff_json::parse(two.out, nullptr, false);
    ASSERT_FALSE(t.is_discarded()) << two.out;
    ASSERT_EQ(t["partitions"][3]["layers"].size(), 1u);
    expect_counts(t["partitions"][3]["layers"][0], slurp(d / "one.raw"), slurp(d / "two.raw"),
                  "changed file");
    // The counts above would also agree at zero; this shows that the edit reached the expanded
    // bytes.
    EXPECT_GT(t["partitions"][3]["layers"][0]["differing_bytes"], 0);
}

} // namespace
