// cpio_test.cpp - the newc reader and writer against the standard tool, and hostile archives made by hand
#include "cpio.h"
#include "printable.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The places of the fields a case sets by hand, from 0 (ino) to 12 (check).
constexpr std::size_t newc_mode = 1;
constexpr std::size_t newc_filesize = 6;
// The namesize field counts the name with its closing NUL, so "init" is stored as 5.
constexpr std::size_t newc_namesize = 11;
constexpr std::size_t newc_check = 12;

// Eight upper-case digits with leading zeros, as a newc field is laid out: 0100644 comes out as
// 000081A4. The buffer holds those eight and the NUL that snprintf adds.
std::string hex8(std::uint32_t v)
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(v));
    return hex;
}

// The outer modulo turns a full 4 into 0, so a length already on the boundary gets nothing: 115
// gives 1 zero, 120 gives none.
std::string zeros_to_4(std::size_t n) { return std::string((4 - n % 4) % 4, '\0'); }

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }

// One entry laid out field by field: every field right for its name and data
// unless a case says otherwise.
struct newc_entry {
    std::string magic = "070701";
    std::string name = "init";
    std::string data = "abc";
    bool nul = true;
    // Fields written as given instead of as computed, by their place.
    std::map<std::size_t, std::string> raw;

    // This and the setters after it change the entry in place and return it, so that a case can
    // chain them on a temporary and end with build(), which gives a string of its own.
    newc_entry& with_magic(std::string m)
    {
        magic = std::move(m);
        return *this;
    }
    newc_entry& with_name(std::string n)
    {
        name = std::move(n);
        return *this;
    }
    newc_entry& with_data(std::string d)
    {
        data = std::move(d);
        return *this;
    }
    // Leaves the NUL out of the stored name and out of namesize too, so the two still agree and
    // what is wrong is the last byte of the name: "init" gives a namesize of 4 and ends in 't'.
    newc_entry& without_nul()
    {
        nul = false;
        return *this;
    }
    // Replaces the text of field k alone. The text is neither checked nor padded to eight
    // characters, and the name and data are still laid out by their real sizes, which is how a
    // case makes a header disagree with what follows it.
    newc_entry& with_field(std::size_t k, std::string text)
    {
        raw[k] = std::move(text);
        return *this;
    }

    // Lays out the magic, 13 fields of 8 digits, the name padded to 4, then the data padded to 4.
    // For the defaults that is 6 + 104 + 5 = 115 bytes, 1 zero to reach 116, then 3 bytes of data
    // and 1 zero: 120 in all, the size the byte offsets in the hostile cases are counted from.
    std::string build() const
    {
        const std::string stored_name = nul ? name + '\0' : name;
        const auto* d = reinterpret_cast<const unsigned char*>(data.data());
        // In the order of the header: ino, mode, uid, gid, nlink, mtime, filesize, the two device
        // numbers, the two rdev numbers, namesize and check. The newc_ constants above are indexes
        // into this list, so the order here must not change without them.
        const std::uint32_t values[13] = {7,
                                          0100644,
                                          0,
                                          0,
                                          1,
                                          1700000000,
                                          static_cast<std::uint32_t>(data.size()),
                                          0,
                                          0,
                                          0,
                                          0,
                                          static_cast<std::uint32_t>(stored_name.size()),
                                          magic == "070702" ? cpio_check(0, d, data.size()) : 0};
        std::string out = magic;
        for (std::size_t k = 0; k < 13; k++)
            out += raw.count(k) ? raw.at(k) : hex8(values[k]);
        out += stored_name;
        // The name's padding is counted from the start of the header, not from the start of the
        // name, because the 110 bytes before the name are not a multiple of 4.
        out += zeros_to_4(out.size());
        // The header and name end on a multiple of 4 by now, so the data's padding depends on the
        // data's length alone.
        return out + data + zeros_to_4(data.size());
    }
};

std::string newc_trailer(const std::string& magic = "070701")
{
    // The name is what makes an entry the trailer. With 11 bytes of name this one takes 121 bytes
    // and 3 zeros, 124 in all, so the default entry followed by it ends at byte 244.
    return newc_entry{}
        .with_magic(magic)
        .with_name("TRAILER!!!")
        .with_data("")
        .with_field(newc_mode, hex8(0))
        .build();
}

// Bytes held in memory as a source, handed out at most `piece` at a call;
// after them endless `filler` bytes where it is set, and a failure once
// `fail_after` bytes have gone where that is.
struct held_bytes {
    std::string data;
    std::size_t piece = SIZE_MAX;
    // An int, with -1 for none, since 0 is a filler that a case uses.
    int filler = -1;
    // The failure comes after exactly this many bytes; a negative value means the source does not
    // fail.
    std::int64_t fail_after = -1;
};

// Turns held_bytes into the callback that the reader pulls from: it returns the number of bytes
// put in the buffer, 0 at the end, or -1 for a failure. The data and the position are held by
// shared pointers, so copies of the callback go on from one common position. A source can
// therefore be read through only once, and a second reading needs a new one.
cpio_source source_of(held_bytes h)
{
    auto held = std::make_shared<held_bytes>(std::move(h));
    auto at = std::make_shared<std::size_t>(0);
    return [held, at](unsigned char* buf, std::size_t n) -> std::int64_t {
        const auto given = static_cast<std::int64_t>(*at);
        if (held->fail_after >= 0 && given >= held->fail_after)
            return -1;
        n = std::min(n, held->piece);
        // Cuts the call short so that it stops at the point of failure: with fail_after at 130,
        // the bytes up to 130 are handed out first and only the call after them returns -1. The
        // check above makes sure that at least one byte is left here.
        if (held->fail_after >= 0)
            n = std::min(n, static_cast<std::size_t>(held->fail_after - given));
        std::size_t k = 0;
        if (*at < held->data.size()) {
            // A call that reaches the end of the data returns just the rest of it. The filler
            // starts with the next call, so one call does not mix the two.
            k = std::min(n, held->data.size() - *at);
            std::memcpy(buf, held->data.data() + *at, k);
        } else if (held->filler >= 0) {
            k = n;
            std::memset(buf, held->filler, k);
        }
        *at += k;
        return static_cast<std::int64_t>(k);
    };
}

// n entries named "a" without data, 112 bytes each, made as they are read:
// 1000001 of them would take 112 MB held whole.
cpio_source many_entries(std::uint32_t n)
{
    // 110 bytes of header and fields and 2 of name come to 112, already a multiple of 4, so
    // neither the name nor the data adds padding.
    const std::string one = newc_entry{}.with_name("a").with_data("").build();
    const std::uint64_t total = std::uint64_t{n} * one.size();
    auto at = std::make_shared<std::uint64_t>(0);
    return [one, total, at](unsigned char* buf, std::size_t want) -> std::int64_t {
        std::size_t k = 0;
        while (k < want && *at < total) {
            // The position within the repeated entry, so that a call may start and stop in the
            // middle of one, whatever sizes the reader asks for.
            const auto off = static_cast<std::size_t>(*at % one.size());
            // Bounded by the room left in the buffer, by the end of the current entry and by the
            // end of the stream. None of the three is 0 inside the loop, so each turn moves on.
            const std::size_t c =
                std::min({want - k, one.size() - off, static_cast<std::size_t>(total - *at)});
            std::copy_n(one.data() + off, c, buf + k);
            k += c;
            *at += c;
        }
        return static_cast<std::int64_t>(k);
    };
}

struct read_entry {
    cpio_entry e;
    // The gap is the run of zeros before this entry's header; the padding is the zeros after its
    // data.
    std::string gap, data, padding;
};

struct read_archive_result {
    std::vector<read_entry> entries;
    // The zeros after the last trailer.
    std::string end_gap;
    // What the reader said when it stopped, whether next() or read_data() was the one to stop.
    std::string why;
    std::uint32_t count = 0;
    std::int64_t position = 0;
};

// Every entry with its data read `chunk` bytes at a time, or left to the
// reader to pass over where `skip` says so.
read_archive_result read_archive(cpio_source src, std::size_t chunk = 4096, bool skip = false)
{
    // Drives the reader in the order it is used throughout: next() for a header, gap() for the
    // zeros before it, read_data() until it gives 0 or less, then data_padding().
    cpio_reader r(std::move(src));
    read_archive_result out;
    cpio_entry e{};
    std::string why;
    std::vector<unsigned char> buf(chunk);
    while (r.next(e, why)) {
        read_entry got{e, r.gap(), "", ""};
        // Declared outside the inner loop, as its last value tells the two ends apart: 0 when the
        // data is finished, negative when it could not be read. With skip set it stays 0.
        std::int64_t n = 0;
        while (!skip && (n = r.read_data(buf.data(), buf.size())) > 0)
            got.data.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        // Asked for only once the data has been read. With skip set the data is still unread at
        // this point, so the test that skips compares the stored headers and the end gap, not the
        // padding.
        got.padding = r.data_padding();
        // Stored before the failure is looked at, so an entry whose data broke off is still in the
        // result, with the bytes that did arrive.
        out.entries.push_back(std::move(got));
        if (n < 0) {
            why = r.why();
            break;
        }
    }
    out.why = why;
    // Once next() has returned false there is no entry for the gap to stand before, and it holds
    // the zeros that followed the last trailer.
    out.end_gap = r.gap();
    out.count = r.count();
    out.position = r.position();
    return out;
}

// The archive as a writer puts it back: each entry's gap, stored header and
// name, data and padding, and the zeros at the end.
std::string joined(const read_archive_result& r)
{
    std::string all;
    for (const read_entry& x : r.entries)
        all += x.gap + x.e.stored + x.data + x.padding;
    return all + r.end_gap;
}

void put_file(const fs::path& p, const std::string& content)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so its content is complete when a tool reads it next.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// In one place because the tree is made with it and the tests look for it, once in the archive and
// once in the unpacked files. Its 321 bytes need 3 of padding.
std::string link_pair_content() { return as_string(pattern(321, 10)); }

// Files of sizes on each side of the padding's period, a folder within a
// folder, a symbolic link, a hard link pair, a named pipe, and names of 100
// characters, with a newline and with a space.
void make_cpio_tree(const fs::path& t)
{
    fs::create_directories(t / "sub" / "deeper");
    unsigned seed = 0;
    // Lengths that leave 0, 1 and 3 over when divided by 4, with the empty file among them. Each
    // gets a seed of its own, so that data given to the wrong entry would show.
    for (const std::size_t size : {0, 1, 3, 4, 5, 1000})
        put_file(t / ("f" + std::to_string(size)), as_string(pattern(size, seed++)));
    put_file(t / "sub" / "deeper" / "inner", as_string(pattern(77, 9)));
    fs::create_symlink("../f5", t / "sub" / "to_f5");
    put_file(t / "linked", link_pair_content());
    fs::create_hard_link(t / "linked", t / "sub" / "also_linked");
    // In a helper, a failed ASSERT returns from the helper alone: the test is marked as failed but
    // its body goes on.
    ASSERT_EQ(mkfifo((t / "pipe").c_str(), 0640), 0);
    put_file(t / std::string(100, 'n'), "a long name");
    put_file(t / "with\nnewline", "newline");
    put_file(t / "with space", "space");
}

// The tree as the standard tool archives it, in "newc" or "crc": find's
// names NUL-separated, for the name with a newline.
std::string archive_of(const sandbox& box, const fs::path& tree, const std::string& format)
{
    // The archive is written beside the tree and not in it, otherwise find would come upon the
    // output while cpio is writing it.
    const fs::path out = box.dir / (tree.filename().string() + "." + format + ".cpio");
    // The tree, the format and the output path are passed as $0, $1 and $2, outside the script's
    // text, so the shell doesn't parse what is in them. The owner is forced to 0:0, which is why
    // the tests expect uid 0 and "root" whoever runs them. The pipeline's status is that of cpio,
    // its last command.
    const auto [ok, said] = run_tool(
        {"/bin/sh", "-c", "cd \"$0\" && find . -print0 | cpio -o -0 -H \"$1\" -R 0:0 --quiet >\"$2\"",
         tree.string(), format, out.string()},
        box.logs / "cpio-o");
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(ok) << said;
    return as_string(slurp(out));
}

std::string listed_mode(std::uint32_t mode)
{
    const std::map<std::uint32_t, char> types = {{0040000, 'd'}, {0120000, 'l'}, {0100000, '-'},
                                                 {0010000, 'p'}, {0020000, 'c'}, {0060000, 'b'},
                                                 {0140000, 's'}};
    const auto t = types.find(mode & 0170000);
    std::string m(1, t == types.end() ? '?' : t->second);
    const char rwx[] = "rwxrwxrwx";
    // Walks from the owner's read bit, 0400, down to the others' execute bit, 0001: a mode of
    // 0100644 gives "-rw-r--r--".
    for (unsigned k = 0; k < 9; k++)
        m += (mode & (0400u >> k)) != 0 ? rwx[k] : '-';
    return m;
}

// The next word of s from `at` on, past the spaces before it.
std::string word_at(const std::string& s, std::size_t& at)
{
    // A word must still be there: with only spaces left the position becomes npos and substr
    // throws. Afterwards the position is on the space that ends the word, not past it.
    at = s.find_first_not_of(' ', at);
    const std::size_t end = s.find(' ', at);
    std::string w = s.substr(at, end - at);
    at = end;
    return w;
}

bool have_cpio() { return !find_system_tool("cpio").empty(); }

// Each entry is compared three ways: with the line the tool prints for it, with lstat of the file
// it was made from, and with its own header written again by cpio_header. Two running positions,
// one in the listing and one in the archive, tie the entries together in order, so a lost or
// repeated entry shows up at the next one.
TEST(cpio, entries_of_the_standard_tool_read_back_as_it_lists_them_and_as_the_tree_holds_them)
{
    if (!have_cpio())
        GTEST_SKIP() << "cpio is missing";
    const std::map<std::uint32_t, std::string> kinds = {
        {0040000, "a folder"}, {0120000, "a symbolic link"}, {0100000, "a file"}, {0010000, "a named pipe"}};
    for (const std::string format : {"newc", "crc"}) {
        SCOPED_TRACE(format);
        sandbox box;
        const fs::path tree = box.dir / "tree";
        make_cpio_tree(tree);
        const std::string archive = archive_of(box, tree, format);
        const auto [listed_ok, said] =
            run_tool({"/bin/sh", "-c", "cpio -itv --quiet <\"$0\" >\"$1\"",
                      (box.dir / ("tree." + format + ".cpio")).string(), (box.dir / "listing").string()},
                     box.logs / "cpio-t");
        // The rest of the test walks this listing entry by entry, so nothing after this would make
        // sense without it.
        ASSERT_TRUE(listed_ok) << said;
        const std::string listing = text(box.dir / "listing");

        // Data in pieces of 7 bytes: every read but the last is cut mid-data.
        const read_archive_result got = read_archive(source_of({archive}), 7);
        ASSERT_EQ(got.why, "");
        // Makes the back() below valid, and asks for at least one entry besides the trailer.
        ASSERT_GE(got.entries.size(), 2u);
        EXPECT_TRUE(got.entries.back().e.is_trailer());
        EXPECT_EQ(got.count, got.entries.size());
        // The reader goes on past the trailer to the end of the stream, so the position counts the
        // zeros that close the archive as well.
        EXPECT_EQ(got.position, static_cast<std::int64_t>(archive.size()));

        std::size_t at = 0;
        std::int64_t header_at = 0;
        std::set<std::string> names;
        // Files with more than one name, grouped by inode number. The pointers lead into
        // got.entries, which doesn't change while they are in use.
        std::map<std::uint32_t, std::vector<const read_entry*>> linked;
        for (const read_entry& x : got.entries) {
            const cpio_entry& e = x.e;
            SCOPED_TRACE(printable(e.name));
            EXPECT_EQ(e.at, header_at);
            EXPECT_EQ(x.gap, "");
            // As no entry here has a gap before it, the next header starts right where this
            // entry's padding ends.
            header_at += static_cast<std::int64_t>(e.stored.size() + x.data.size() + x.padding.size());
            EXPECT_EQ(e.crc, format == "crc");
            // The standard tool sums a regular file's data alone.
            EXPECT_EQ(e.check, e.crc && e.is_file()
                                   ? cpio_check(0, reinterpret_cast<const unsigned char*>(x.data.data()),
                                                x.data.size())
                                   : 0u);
            // The writer lays out what the standard tool wrote, byte for byte.
            EXPECT_EQ(cpio_header(e), e.stored);
            EXPECT_EQ(x.data.size(), e.filesize);
            EXPECT_EQ(x.padding, cpio_padding(e.filesize));
            // The trailer has no line in the listing and no file in the tree.
            if (e.is_trailer())
                continue;
            names.insert(e.name);

            EXPECT_EQ(listing.substr(at, 10), listed_mode(e.mode));
            at += 10;
            EXPECT_EQ(word_at(listing, at), std::to_string(e.nlink));
            EXPECT_EQ(word_at(listing, at), "root");
            EXPECT_EQ(word_at(listing, at), "root");
            EXPECT_EQ(word_at(listing, at), std::to_string(e.filesize));
            // The date takes three words, the month, the day and a time or year. They are passed
            // over here, and the time is compared through lstat below.
            for (int date = 0; date < 3; date++)
                word_at(listing, at);
            // Starts with the space that word_at stopped on. One of the names has a newline in it,
            // so the listing can't be split into lines; the expected text is compared by its
            // length instead.
            const std::string shown = " " + e.name + (e.is_link() ? " -> " + x.data : "") + "\n";
            // An ASSERT, because after a mismatch the position would be wrong for every later
            // entry.
            ASSERT_EQ(listing.substr(at, shown.size()), shown);
            at += shown.size();

            struct stat st {};
            // lstat, so that a symbolic link is compared as itself and not as the file it leads
            // to.
            ASSERT_EQ(lstat((tree / e.name).c_str(), &st), 0);
            EXPECT_EQ(e.mode, st.st_mode);
            EXPECT_EQ(e.nlink, st.st_nlink);
            EXPECT_EQ(e.mtime, st.st_mtime);
            EXPECT_EQ(e.uid, 0u);
            EXPECT_EQ(e.gid, 0u);
            EXPECT_EQ(e.is_file(), S_ISREG(st.st_mode));
            EXPECT_EQ(e.is_dir(), S_ISDIR(st.st_mode));
            EXPECT_EQ(e.is_link(), S_ISLNK(st.st_mode));
            EXPECT_EQ(e.kind_name(), kinds.at(e.mode & 0170000));
            if (e.is_link()) {
                // The data of a symbolic link's entry is its target.
                EXPECT_EQ(x.data, fs::read_symlink(tree / e.name).string());
            } else if (e.is_file() && e.nlink > 1) {
                // Set aside for the check after the loop: either name alone may come without data,
                // so comparing it with the file at once would fail.
                linked[e.ino].push_back(&x);
            } else if (e.is_file()) {
                EXPECT_EQ(x.data, text(tree / e.name));
            } else {
                EXPECT_EQ(e.filesize, 0u);
            }
        }
        // Nothing is left in the listing, so the tool saw no entry that the reader did not.
        EXPECT_EQ(at, listing.size());

        // The hard link pair: one inode, the data with the last of its names.
        ASSERT_EQ(linked.size(), 1u);
        const std::vector<const read_entry*>& pair = linked.begin()->second;
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(pair[0]->e.filesize, 0u);
        EXPECT_EQ(pair[1]->data, link_pair_content());

        // find names the top folder "." and the directory iterator leaves it out, so it is put in
        // by hand.
        std::set<std::string> in_tree = {"."};
        for (const auto& p : fs::recursive_directory_iterator(tree))
            in_tree.insert(p.path().lexically_relative(tree).string());
        EXPECT_EQ(names, in_tree);
    }
}

// A program that copies entries it does not change relies on this: the gaps, stored headers, data,
// padding and end gap, joined in order, must be the input again, whatever the sizes in which the
// source gives bytes and the caller takes them.
TEST(cpio, stored_bytes_data_and_padding_give_the_archive_back_byte_for_byte)
{
    if (!have_cpio())
        GTEST_SKIP() << "cpio is missing";
    sandbox box;
    make_cpio_tree(box.dir / "tree");
    for (const std::string format : {"newc", "crc"}) {
        const std::string archive = archive_of(box, box.dir / "tree", format);
        const read_archive_result whole = read_archive(source_of({archive}));
        ASSERT_EQ(whole.why, "") << format;
        // The tool fills its last block with zeros, so there must be an end gap here; without one
        // the comparisons of it would prove little.
        EXPECT_FALSE(whole.end_gap.empty()) << format;
        EXPECT_EQ(whole.end_gap, std::string(whole.end_gap.size(), '\0')) << format;
        EXPECT_EQ(joined(whole), archive) << format;
        // Sources that give a byte or a few at a time, reads of every size:
        // the same bytes, however the buffer's edges fall.
        for (const std::size_t piece : {1, 3, 113, 70000})
            for (const std::size_t chunk : {1, 5, 65536}) {
                const read_archive_result got = read_archive(source_of({archive, piece}), chunk);
                EXPECT_EQ(got.why, "") << format << " " << piece << " " << chunk;
                EXPECT_EQ(joined(got), archive) << format << " " << piece << " " << chunk;
            }
        // Data left unread is passed over, summed all the same.
        const read_archive_result skipped = read_archive(source_of({archive, 5}), 1, true);
        EXPECT_EQ(skipped.why, "") << format;
        ASSERT_EQ(skipped.entries.size(), whole.entries.size()) << format;
        for (std::size_t k = 0; k < whole.entries.size(); k++)
            EXPECT_EQ(skipped.entries[k].e.stored, whole.entries[k].e.stored) << format << " " << k;
        EXPECT_EQ(skipped.end_gap, whole.end_gap) << format;
    }
}

// Rebuilds the archive as an editor of it would: untouched entries go back as they were stored,
// f1000 gets a new header and new data, and one entry is added. The standard tool then unpacks the
// result, and the reader here reads it once more.
TEST(cpio, an_archive_with_one_file_replaced_and_one_added_unpacks_to_the_tree_with_that_change)
{
    if (!have_cpio())
        GTEST_SKIP() << "cpio is missing";
    for (const std::string format : {"newc", "crc"}) {
        SCOPED_TRACE(format);
        sandbox box;
        const fs::path tree = box.dir / "tree";
        make_cpio_tree(tree);
        const read_archive_result got = read_archive(source_of({archive_of(box, tree, format)}));
        ASSERT_EQ(got.why, "");

        const std::string replaced = as_string(pattern(777, 42));
        const std::string added = "added";
        const auto sum = [](const std::string& s) {
            return cpio_check(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
        };
        // The new entry takes a number above every one in use, so that it can't be taken for
        // another name of an existing inode.
        std::uint32_t top_ino = 0;
        for (const read_entry& x : got.entries)
            top_ino = std::max(top_ino, x.e.ino);
        std::string changed;
        for (const read_entry& x : got.entries) {
            changed += x.gap;
            // The new entry has to go in before the trailer, as a reader takes the trailer for the
            // end of the archive. The trailer itself is then added by the branch below, like any
            // other unchanged entry.
            if (x.e.is_trailer()) {
                cpio_entry e{};
                e.ino = top_ino + 1;
                e.mode = 0100640;
                e.nlink = 1;
                e.mtime = 1234567890;
                e.filesize = static_cast<std::uint32_t>(added.size());
                e.crc = format == "crc";
                // The check is summed only in the crc format and is 0 in newc.
                e.check = e.crc ? sum(added) : 0;
                e.name = "sub/added";
                const std::string h = cpio_header(e);
                ASSERT_FALSE(h.empty());
                changed += h + added + cpio_padding(added.size());
            }
            if (x.e.name == "f1000") {
                // Keeps the inode, mode, owner and time, and changes only what depends on the
                // data. The copy still carries the old stored bytes, but cpio_header lays the
                // header out from the fields, so the new size of 777 is what gets written, with 3
                // zeros after the data.
                cpio_entry e = x.e;
                e.filesize = static_cast<std::uint32_t>(replaced.size());
                e.check = e.crc ? sum(replaced) : 0;
                changed += cpio_header(e) + replaced + cpio_padding(replaced.size());
            } else {
                changed += x.e.stored + x.data + x.padding;
            }
        }
        changed += got.end_gap;
        put_file(box.dir / "changed.cpio", changed);

        const fs::path out = box.dir / "out";
        fs::create_directory(out);
        // -d makes the folders that are needed and -m keeps the stored times, without which the
        // comparison of times below would fail. The shell changes into the output folder first, so
        // the archive's path is relative to that.
        const auto [ok, said] =
            run_tool({"/bin/sh", "-c", "cd \"$0\" && cpio -idm --quiet <../changed.cpio", out.string()},
                     box.logs / "cpio-i");
        ASSERT_TRUE(ok) << said;
        // A check that did not add up would be a warning here.
        EXPECT_EQ(said, "");

        // The iterators on both sides leave out the top folder, so "." is not expected here,
        // unlike in the set of names read from the archive.
        std::set<std::string> expected = {"sub/added"};
        for (const auto& p : fs::recursive_directory_iterator(tree)) {
            const std::string name = p.path().lexically_relative(tree).string();
            SCOPED_TRACE(printable(name));
            expected.insert(name);
            struct stat was {};
            struct stat now {};
            ASSERT_EQ(lstat(p.path().c_str(), &was), 0);
            ASSERT_EQ(lstat((out / name).c_str(), &now), 0);
            EXPECT_EQ(now.st_mode, was.st_mode);
            if (S_ISREG(was.st_mode)) {
                EXPECT_EQ(text(out / name), name == "f1000" ? replaced : text(p.path()));
                EXPECT_EQ(now.st_mtime, was.st_mtime);
            }
            if (S_ISLNK(was.st_mode)) {
                EXPECT_EQ(fs::read_symlink(out / name), fs::read_symlink(p.path()));
            }
        }
        std::set<std::string> unpacked;
        for (const auto& p : fs::recursive_directory_iterator(out))
            unpacked.insert(p.path().lexically_relative(out).string());
        EXPECT_EQ(unpacked, expected);
        struct stat a {};
        struct stat b {};
        ASSERT_EQ(stat((out / "linked").c_str(), &a), 0);
        ASSERT_EQ(stat((out / "sub" / "also_linked").c_str(), &b), 0);
        // The same inode under both names: the tool made one file with two links and not two
        // copies, so the inode and link count came through the rebuilding.
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(text(out / "linked"), link_pair_content());
        struct stat n {};
        ASSERT_EQ(lstat((out / "sub" / "added").c_str(), &n), 0);
        EXPECT_EQ(n.st_mode, 0100640u);
        EXPECT_EQ(n.st_mtime, 1234567890);
        EXPECT_EQ(text(out / "sub" / "added"), added);

        // And read again here: the new data, its check sound.
        const read_archive_result again = read_archive(source_of({changed}));
        EXPECT_EQ(again.why, "");
        EXPECT_EQ(joined(again), changed);
        const auto f1000 = std::find_if(again.entries.begin(), again.entries.end(),
                                        [](const read_entry& x) { return x.e.name == "f1000"; });
        ASSERT_NE(f1000, again.entries.end());
        EXPECT_EQ(f1000->data, replaced);
    }
}

// Offsets and counts run over the whole stream and do not start again at the second archive, and
// each archive may have its own format: the first is newc here, the second crc.
TEST(cpio, two_archives_back_to_back_are_read_in_turn_with_the_zeros_between_them)
{
    if (!have_cpio())
        GTEST_SKIP() << "cpio is missing";
    sandbox box;
    make_cpio_tree(box.dir / "tree");
    fs::create_directory(box.dir / "second");
    put_file(box.dir / "second" / "late", "late");
    const std::string a = archive_of(box, box.dir / "tree", "newc");
    const std::string b = archive_of(box, box.dir / "second", "crc");
    const read_archive_result first = read_archive(source_of({a}));
    const read_archive_result second = read_archive(source_of({b}));
    ASSERT_EQ(first.why, "");
    ASSERT_EQ(second.why, "");

    for (const std::size_t piece : {std::size_t{1}, std::size_t{512}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        const read_archive_result both = read_archive(source_of({a + b, piece}));
        EXPECT_EQ(both.why, "");
        ASSERT_EQ(both.entries.size(), first.entries.size() + second.entries.size());
        for (std::size_t k = 0; k < both.entries.size(); k++) {
            const bool in_first = k < first.entries.size();
            const read_entry& was = in_first ? first.entries[k] : second.entries[k - first.entries.size()];
            EXPECT_EQ(both.entries[k].e.name, was.e.name);
            EXPECT_EQ(both.entries[k].e.crc, !in_first);
            EXPECT_EQ(both.entries[k].data, was.data);
        }
        // The first archive's block padding lies before the second's first entry.
        const read_entry& start = both.entries[first.entries.size()];
        const cpio_entry& trailer = first.entries.back().e;
        EXPECT_EQ(start.e.at, static_cast<std::int64_t>(a.size()));
        EXPECT_FALSE(start.gap.empty());
        // The trailer has no data, so all that lies between the end of its stored header and the
        // end of the first archive is block padding.
        EXPECT_EQ(start.gap,
                  std::string(a.size() - static_cast<std::size_t>(trailer.at) - trailer.stored.size(), '\0'));
        EXPECT_EQ(start.gap, first.end_gap);
        EXPECT_EQ(both.end_gap, second.end_gap);
        EXPECT_EQ(joined(both), a + b);
    }
}

// Writes a header from fields, reads it back and compares every field, for names from empty up to
// the longest allowed. With 110 bytes before them, names of 0, 1, 3 and 4 characters and their NUL
// need 1, 0, 2 and 1 zeros of padding.
TEST(cpio, a_header_laid_out_afresh_reads_back_with_its_fields)
{
    for (const bool crc : {false, true})
        for (const std::string& name : {std::string(), std::string("a"), std::string("abc"),
                                        std::string("abcd"), std::string(cpio_max_name, 'x')}) {
            SCOPED_TRACE(name.size());
            // One to four bytes of data, so the data's padding varies too: "!" needs 3 zeros, "a!"
            // needs 2 and "abc!" none.
            const std::string data = name.substr(0, 3) + "!";
            cpio_entry e{};
            // Each field a value of its own, every digit of some in use.
            e.ino = 0x89abcdef;
            e.mode = 0100755;
            e.uid = 1000;
            e.gid = 0xfedcba98;
            e.nlink = 3;
            e.mtime = 0x65432100;
            e.filesize = static_cast<std::uint32_t>(data.size());
            e.devmajor = 8;
            e.devminor = 17;
            e.rdevmajor = 0x0a0b0c0d;
            e.rdevminor = 0xffffffff;
            e.crc = crc;
            e.check =
                crc ? cpio_check(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()) : 0;
            e.name = name;
            const std::string h = cpio_header(e);
            EXPECT_EQ(h.size() % 4, 0u);
            EXPECT_EQ(h.compare(0, 6, crc ? "070702" : "070701"), 0);
            cpio_entry end{};
            end.nlink = 1;
            end.crc = crc;
            end.name = "TRAILER!!!";
            const std::string archive = h + data + cpio_padding(data.size()) + cpio_header(end);
            const read_archive_result got = read_archive(source_of({archive}));
            ASSERT_EQ(got.why, "");
            ASSERT_EQ(got.entries.size(), 2u);
            const cpio_entry& back = got.entries[0].e;
            EXPECT_EQ(back.stored, h);
            EXPECT_EQ(back.name, name);
            EXPECT_EQ(got.entries[0].data, data);
            const auto fields = [](const cpio_entry& x) {
                return std::vector<std::uint32_t>{x.ino,      x.mode,      x.uid,       x.gid,
                                                  x.nlink,    x.mtime,     x.filesize,  x.devmajor,
                                                  x.devminor, x.rdevmajor, x.rdevminor, x.check};
            };
            // Compared as lists, in the same order on both sides, so a pair of fields that changed
            // places on the way would show: nearly all of them hold values of their own.
            EXPECT_EQ(fields(back), fields(e));
            EXPECT_EQ(back.crc, crc);
            EXPECT_TRUE(got.entries[1].e.is_trailer());
            EXPECT_EQ(got.entries[1].e.at,
                      static_cast<std::int64_t>(h.size() + data.size() + got.entries[0].padding.size()));
        }

    // Names no reader takes back are not laid out.
    cpio_entry e{};
    // One character over the limit. A name of exactly cpio_max_name was laid out and read back
    // above.
    e.name = std::string(cpio_max_name + 1, 'x');
    EXPECT_EQ(cpio_header(e), "");
    // The length is given because the constructor would otherwise stop at the NUL and make a plain
    // "a".
    e.name = std::string("a\0b", 3);
    EXPECT_EQ(cpio_header(e), "");
    // Lower-case digits, as some writers have them, read as well.
    std::string lower = newc_entry{}.with_field(newc_check, "00abcdef").build();
    const read_archive_result got = read_archive(source_of({lower + newc_trailer()}));
    EXPECT_EQ(got.why, "");
    ASSERT_FALSE(got.entries.empty());
    EXPECT_EQ(got.entries[0].e.check, 0xabcdefu);
}

TEST(cpio, padding_and_check_follow_the_format)
{
    const std::vector<std::pair<std::uint64_t, std::size_t>> pads = {
        {0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 3}, {1000, 0}, {0xffffffff, 1}, {0x100000001, 3}};
    for (const auto& [n, size] : pads)
        EXPECT_EQ(cpio_padding(n), std::string(size, '\0')) << n;
    // The bytes are summed as unsigned: 255 + 1 + 128 + 127 is 511, or 0x1ff.
    const unsigned char some[] = {0xff, 0x01, 0x80, 0x7f};
    EXPECT_EQ(cpio_check(0, some, 4), 0x1ffu);
    // The first argument is the sum so far, so data may be summed in pieces with the same result
    // as at once.
    EXPECT_EQ(cpio_check(cpio_check(0, some, 1), some + 1, 3), 0x1ffu);
    // Modulo 2^32.
    EXPECT_EQ(cpio_check(0xffffff00, some, 4), 0xffu);
    // With a length of 0 the sum comes back unchanged.
    EXPECT_EQ(cpio_check(7, some, 0), 7u);
}

// The kind comes from the top bits of the mode alone, so permissions have no influence, and a
// combination that isn't known gets a name as well instead of none.
TEST(cpio, each_kind_of_entry_has_a_name_for_messages)
{
    struct kind_case {
        std::uint32_t mode;
        std::string name;
        bool file, dir, link;
    };
    const std::vector<kind_case> cases = {
        {0100644, "a file", true, false, false},
        {0040755, "a folder", false, true, false},
        {0120777, "a symbolic link", false, false, true},
        {0020620, "a character device", false, false, false},
        {0060660, "a block device", false, false, false},
        {0010644, "a named pipe", false, false, false},
        {0140755, "a socket", false, false, false},
        {0, "an entry of unknown kind", false, false, false},
        {0170644, "an entry of unknown kind", false, false, false},
    };
    for (const kind_case& c : cases) {
        cpio_entry e{};
        e.mode = c.mode;
        EXPECT_EQ(e.kind_name(), c.name) << std::oct << c.mode;
        EXPECT_EQ(e.is_file(), c.file) << std::oct << c.mode;
        EXPECT_EQ(e.is_dir(), c.dir) << std::oct << c.mode;
        EXPECT_EQ(e.is_link(), c.link) << std::oct << c.mode;
    }
    cpio_entry e{};
    // The trailer is known by its whole name: the same name with one mark fewer is an ordinary
    // entry.
    e.name = "TRAILER!!!";
    EXPECT_TRUE(e.is_trailer());
    e.name = "TRAILER!!";
    EXPECT_FALSE(e.is_trailer());
}

// Each case gives the exact message, how many entries are returned first and a limit on the bytes
// consumed. Offsets follow from the sizes of the parts: 120 bytes for the default entry, 124 for a
// trailer. The limit matters for the sources without end, where a reader that believed the header
// would go on reading.
TEST(cpio, a_hostile_archive_is_refused_with_what_and_where_in_bounded_reads)
{
    const std::string good = newc_entry{}.build();
    ASSERT_EQ(good.size(), 120u);
    const std::string trailer = newc_trailer();
    const std::string crc_good = newc_entry{}.with_magic("070702").build();
    // Drops the last n bytes, to end a stream at a chosen point.
    const auto cut = [](const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); };
    // Makes a function that makes the source, because each case is read twice and a source can be
    // used up only once. The string is captured by value, as the argument is often a temporary.
    const auto held = [](const std::string& s) { return [s] { return source_of({s}); }; };
    struct hostile_case {
        std::string what;
        // Called anew for every run. The lambdas that capture by reference use strings of this
        // test, which live until the loop over the cases is done.
        std::function<cpio_source()> source;
        std::string why;
        // Entries returned before the refusal, and the most bytes it may read.
        std::uint32_t entries;
        std::int64_t most;
    };
    // 131072 bytes, the most a reader may take beyond what it needs from a source that doesn't
    // end.
    const std::int64_t endless_bound = 1 << 17;
    const std::vector<hostile_case> cases = {
        {"a field that is not hex", held(good + newc_entry{}.with_field(newc_mode, "000081G4").build()),
         "entry 2, at byte 120: its mode field \"000081G4\" is not 8 hexadecimal digits", 1, 240},
        {"a sign that a lenient parser takes",
         held(good + newc_entry{}.with_field(newc_filesize, "+0000003").build()),
         "entry 2, at byte 120: its filesize field \"+0000003\" is not 8 hexadecimal digits", 1, 240},
        {"a field of control characters", held(newc_entry{}.with_field(newc_namesize, "\x1b[2J0000").build()),
         "entry 1, at byte 0: its namesize field \"\\x1b[2J0000\" is not 8 hexadecimal digits", 0, 120},
        {"namesize 0", held(good + newc_entry{}.with_field(newc_namesize, "00000000").build()),
         "entry 2, at byte 120, has a namesize of 0", 1, 240},
        {"namesize 0xffffffff before endless bytes",
         [&] {
             return source_of(
                 {good + newc_entry{}.with_field(newc_namesize, "FFFFFFFF").build(), SIZE_MAX, 'a'});
         },
         "entry 2, at byte 120, has a namesize of 4294967295, past the bound of 4097", 1, endless_bound},
        {"a name of 4097 bytes", held(newc_entry{}.with_name(std::string(4097, 'n')).build()),
         "entry 1, at byte 0, has a namesize of 4098, past the bound of 4097", 0, 4212},
        {"a name without its NUL", held(good + newc_entry{}.without_nul().build() + trailer),
         "entry 2, at byte 120: its name does not end in a NUL where its namesize of 4 says", 1, 364},
        {"a NUL inside the name",
         held(good + newc_entry{}.with_name(std::string("in\0t", 4)).build() + trailer),
         "entry 2, at byte 120: its name holds a NUL before its end, at byte 2 of it", 1, 364},
        {"a filesize past the stream's end",
         held(good + cut(newc_entry{}
                             .with_name("big")
                             .with_data("0123456789")
                             .with_field(newc_filesize, "000003E8")
                             .build(),
                         2)),
         "the archive ends at byte 246, inside entry 2 (big)'s data", 2, 246},
        {"a name shown safely", held(cut(newc_entry{}.with_name("\x1b]0;x\x07").build(), 3)),
         "the archive ends at byte 121, inside entry 1 (\\x1b]0;x\\x07)'s data", 1, 121},
        {"a stream ending inside a header", held(good + newc_entry{}.build().substr(0, 50)),
         "the archive ends at byte 170, inside entry 2's header", 1, 170},
        {"a stream ending inside a name", held(good + newc_entry{}.build().substr(0, 112)),
         "the archive ends at byte 232, inside entry 2's name", 1, 232},
        {"a stream ending inside a name's padding", held(good + newc_entry{}.build().substr(0, 115)),
         "the archive ends at byte 235, inside entry 2's name padding", 1, 235},
        {"a stream ending inside a data's padding", held(cut(good, 1)),
         "the archive ends at byte 119, inside entry 1 (init)'s data padding", 1, 119},
        {"no trailer", held(good),
         "the archive ends at byte 120, after entry 1 (init), without a TRAILER!!! entry", 1, 120},
        {"the magic's 0707 followed by garbage", held(good + "0707zzzz" + std::string(200, 'z')),
         "no cpio header at byte 120, after entry 1 (init): \"0707zz\" (newc begins 070701 or 070702)", 1,
         328},
        {"the old format", held(good + newc_entry{}.with_magic("070707").build()),
         "an old-format cpio header (070707) at byte 120: only newc (070701 or 070702) is read", 1, 240},
        {"no archive at all", held("hello world"),
         "no cpio header at byte 0: \"hello \" (newc begins 070701 or 070702)", 0, 11},
        {"zeros where the first header belongs", held(std::string(1024, '\0')),
         "no cpio header at byte 0: \"\\x00\\x00\\x00\\x00\\x00\\x00\" (newc begins 070701 or 070702)", 0,
         1024},
        {"bytes after a trailer", held(good + trailer + std::string(4, '\0') + "junk"),
         "no cpio header at byte 248, after entry 2 (TRAILER!!!): \"junk\" (newc begins 070701 or 070702)", 2,
         252},
        {"a header out of step after a trailer", held(good + trailer + std::string(2, '\0') + good + trailer),
         "no cpio header at byte 244, after entry 2 (TRAILER!!!): \"\\x00\\x000707\" "
         "(newc begins 070701 or 070702)",
         2, 490},
        {"endless zeros after a trailer",
         [&] {
             return source_of({good + trailer, SIZE_MAX, 0});
         },
         "more than 1048576 zero bytes after entry 2 (TRAILER!!!), at byte 1048820", 2,
         static_cast<std::int64_t>(cpio_max_gap) + endless_bound},
        {"a data sum that is not the check",
         held(newc_entry{}.with_magic("070702").with_field(newc_check, "00000127").build() +
              newc_trailer("070702")),
         "entry 1 (init), at byte 0: its data sums to 0x00000126, not its check 0x00000127", 1, 244},
        {"a source that claims more than it was asked for",
         [] { return [](unsigned char*, std::size_t n) { return static_cast<std::int64_t>(n) + 1; }; },
         "the archive could not be read past byte 0", 0, 0},
        {"a failing source",
         [&] {
             return source_of({crc_good + crc_good, SIZE_MAX, -1, 130});
         },
         "the archive could not be read past byte 130", 1, 130},
        {"more than cpio_max_entries entries", [] { return many_entries(cpio_max_entries + 1); },
         "more than 1000000 entries: another begins at byte 112000000", cpio_max_entries,
         std::int64_t{112} * (cpio_max_entries + 1)},
    };
    // Each case runs with the data read by the caller and with the data left for next() to pass
    // over. The message, the count and the limit must be the same both ways, so skipping data may
    // not skip its checks.
    for (const hostile_case& c : cases)
        for (const bool skip : {false, true}) {
            SCOPED_TRACE(c.what + (skip ? ", its data passed over" : ", its data read"));
            cpio_reader r(c.source());
            cpio_entry e{};
            std::string why;
            std::string failure;
            unsigned char buf[64];
            // A failure of read_data ends the loop before next() is called again, so what is
            // compared is the message as it was first given.
            while (failure.empty() && r.next(e, why)) {
                std::int64_t n = 0;
                // The bytes themselves don't matter here, only whether the reads end in 0 or in a
                // failure.
                while (!skip && (n = r.read_data(buf, sizeof buf)) > 0) {
                }
                if (n < 0)
                    failure = r.why();
            }
            if (failure.empty())
                failure = why;
            EXPECT_EQ(failure, c.why);
            // The reader keeps the message too, whether next() or read_data() was the one that
            // failed.
            EXPECT_EQ(r.why(), c.why);
            EXPECT_EQ(r.count(), c.entries);
            EXPECT_LE(r.position(), c.most);
            // A refusal stays.
            EXPECT_FALSE(r.next(e, why));
            EXPECT_EQ(why, c.why);
            EXPECT_EQ(r.read_data(buf, sizeof buf), -1);
        }

    // Data cut short is read_data's failure, not an early end: the bytes
    // there are given, then -1.
    cpio_reader r(source_of({good + cut(newc_entry{}.with_data("0123456789").build(), 4)}));
    cpio_entry e{};
    std::string why;
    ASSERT_TRUE(r.next(e, why));
    // The first entry's data was not read, so this call passes over it before it reads the second
    // header.
    ASSERT_TRUE(r.next(e, why));
    unsigned char buf[64];
    // The buffer has room for all 10, and the 8 that are there come back as a short read. The
    // failure is reported by the next call.
    EXPECT_EQ(r.read_data(buf, sizeof buf), 8);
    EXPECT_EQ(r.read_data(buf, sizeof buf), -1);
    EXPECT_EQ(r.why(), "the archive ends at byte 244, inside entry 2 (init)'s data");
}

// After a trailer the zeros are taken four at a time, but a rest of one to three at the very end
// of the stream is accepted and still given in the end gap, so that joining the parts loses
// nothing. The same few zeros with more bytes behind them are refused, as the case of a header out
// of step shows.
TEST(cpio, an_empty_stream_or_one_closed_by_fewer_than_four_zeros_ends_without_a_refusal)
{
    const std::string archive = newc_entry{}.build() + newc_trailer();
    for (const std::size_t zeros : {0, 1, 3, 4, 512}) {
        const std::string tail(zeros, '\0');
        const read_archive_result got = read_archive(source_of({archive + tail}));
        EXPECT_EQ(got.why, "") << zeros;
        EXPECT_EQ(got.end_gap, tail) << zeros;
        EXPECT_EQ(joined(got), archive + tail) << zeros;
    }
    // A trailer is asked for only after an entry has been read; the same end of stream after a
    // first entry is refused in the hostile cases.
    const read_archive_result none = read_archive(source_of({""}));
    EXPECT_EQ(none.why, "");
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.count, 0u);
}

} // namespace
