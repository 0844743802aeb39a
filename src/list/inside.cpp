// inside.cpp - the inside of one layer listed, as cpio -tv lists an archive: a boot image's parts, a
// ramdisk's entries, a sparse image's chunks
#include "inside.h"

#include "boot_image.h"
#include "columns.h"
#include "compression.h"
#include "human.h"
#include "layer.h"
#include "output.h"
#include "printable.h"
#include "ramdisk.h"
#include "sparse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// What was listed: the rows for people, the entries for scripts, and where
// the listing stopped short, why.
struct inside {
    // The heading after the image and the name; left empty where the header could not be read,
    // which the JSON shows as null.
    std::string what;
    // The first row holds the column titles, so a listing that fails at once still prints them.
    std::vector<std::vector<std::string>> rows;
    // One flag for each column of rows, in the same order.
    std::vector<bool> numeric;
    json entries = json::array();
    // Empty where the listing is sound; otherwise it also decides the exit status, and what was
    // gathered before it is still shown.
    std::string problem;
};

// Serves the table only: the JSON entries hold plain byte counts whatever `exact` says.
std::string amount(std::int64_t n, bool exact) { return exact ? std::to_string(n) : human_size(n); }

// The letter ls -l gives a file's type.
char type_letter(std::uint32_t mode)
{
    // A regular file, and a type that is none of these, gets the dash.
    switch (mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '-';
    }
}

// "-rw-r--r--", as ls -l and cpio -tv show a mode: set-user-ID, set-group-ID
// and sticky over the execute letter they share, capital where it is unset.
std::string mode_text(std::uint32_t mode)
{
    std::string t(1, type_letter(mode));
    const char* letters = "rwxrwxrwx";
    // From bit 8 down to bit 0, so 0644 gives rw-r--r--.
    for (int k = 0; k < 9; k++)
        t += (mode & (1U << (8 - k))) != 0 ? letters[k] : '-';
    // `at` counts the type letter as position 0, so 3, 6 and 9 are the three execute letters. A
    // regular file of mode 04755 becomes -rwsr-xr-x, and one of mode 01644 becomes -rw-r--r-T.
    const struct {
        std::uint32_t bit;
        std::size_t at;
        char letter;
    } specials[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const auto& x : specials)
        if (mode & x.bit)
            t[x.at] = t[x.at] == 'x' ? x.letter : static_cast<char>(std::toupper(x.letter));
    return t;
}

// Judges a part by its first bytes alone and unpacks nothing: a compressed ramdisk is called cpio
// on the strength of its key, while an uncompressed one must begin with the cpio digits. A dash
// stands for an empty part, a failed or short read, or bytes not recognised.
std::string format_of(const part_bytes& p, const boot_part& x)
{
    unsigned char head[16] = {};
    // A part shorter than the buffer is read only to its own end, so that bytes of whatever
    // follows it are not taken for its format.
    const std::size_t n = std::min<std::size_t>(sizeof head, x.size);
    if (n == 0 || pread(p.fd, head, n, p.start + static_cast<off_t>(x.at)) != static_cast<ssize_t>(n))
        return "-";
    const std::string key = x.key;
    const bool archive = n >= 4 && std::equal(head, head + 4, "0707");
    const compression c = compression_of(head, n);
    if (key == "ramdisk")
        return archive ? "cpio" : c == compression::none ? "-" : std::string("cpio, ") + compression_name(c);
    return c == compression::none ? "-" : compression_name(c);
}

// A header that can be read is enough for a listing: where the parts do not fit the partition they
// are listed all the same, and the misfit becomes the problem.
inside boot_parts(const part_bytes& p, const std::string& output, bool exact)
{
    inside in;
    boot_image b;
    in.rows = {{"NAME", "OFFSET", "SIZE", "FORMAT"}};
    in.numeric = {false, true, true, false};
    if (!read_boot_image(p, b)) {
        in.problem = "its header needs more than the partition's " + byte_count(p.held);
        return in;
    }
    in.what = "Android boot image, header version " + std::to_string(b.header_version) + ", page size " +
              std::to_string(b.page_size);
    const std::string misfit = boot_misfit(b, p.held);
    const std::string name = file_name_of(output);
    for (const boot_part& x : layout_of(b).parts) {
        // A part that runs past the bytes held is listed but not read. With 12288 bytes held, one
        // at 4096 of 10000 bytes would end at 14096, so its format is a dash.
        const bool there = x.at + x.size <= static_cast<std::uint64_t>(p.held);
        const std::string format = there ? format_of(p, x) : "-";
        in.rows.push_back({name + "." + x.key, amount(static_cast<std::int64_t>(x.at), exact),
                           amount(x.size, exact), format});
        in.entries.push_back({{"name", name + "." + x.key},
                              {"offset", x.at},
                              {"size", x.size},
                              {"format", format == "-" ? json(nullptr) : json(format)}});
    }
    // The command line is no part of the layout, so it gets its own row without an offset; its
    // size is one more than its length, 21 for 20 characters.
    in.rows.push_back(
        {name + ".cmdline", "-", amount(static_cast<std::int64_t>(b.cmdline.size()) + 1, exact), "text"});
    in.entries.push_back({{"name", name + ".cmdline"},
                          {"offset", nullptr},
                          {"size", b.cmdline.size() + 1},
                          {"format", "text"}});
    in.problem = misfit.empty() ? "" : "it can't be whole: " + misfit;
    return in;
}

// Lists entries as the reader yields them, so those that come before a damaged place are kept and
// the reason for stopping is reported after them.
inside ramdisk_entries(const part_bytes& p)
{
    inside in;
    in.rows = {{"MODE", "OWNER", "SIZE", "NAME"}};
    in.numeric = {false, false, true, false};
    boot_image b;
    std::string why;
    const boot_part* x = nullptr;
    // Declared outside the block below because x points to a part of it and is used until the end.
    boot_layout l;
    if (read_boot_image(p, b) && boot_misfit(b, p.held).empty()) {
        l = layout_of(b);
        x = part_of(l, "ramdisk");
    }
    if (!x) {
        in.problem = "it holds no whole Android boot image";
        return in;
    }
    in.what = "ramdisk, " + std::string(compression_name(ramdisk_compression(
                                {p.fd, p.start + static_cast<std::int64_t>(x->at), x->size})));
    ramdisk_reader rr({p.fd, p.start + static_cast<std::int64_t>(x->at), x->size});
    cpio_entry e;
    // The loop ends alike at the archive's end and at an error; only `why`, empty or not, tells
    // them apart afterwards.
    while (rr.next(e, why)) {
        // The trailer is cpio's end mark and no file. It is skipped rather than ending the loop,
        // so entries the reader yields after it are listed too.
        if (e.is_trailer())
            continue;
        // The name is made printable for the terminal here, while the JSON entry keeps it as the
        // archive has it.
        in.rows.push_back({mode_text(e.mode), std::to_string(e.uid) + "/" + std::to_string(e.gid),
                           std::to_string(e.filesize), printable(e.name)});
        in.entries.push_back({{"mode", mode_text(e.mode)},
                              {"uid", e.uid},
                              {"gid", e.gid},
                              {"size", e.filesize},
                              {"name", e.name}});
    }
    in.problem = why;
    return in;
}

// Walks the chunk table and lists each chunk as it is checked, so a table that fails midway still
// shows the chunks before the fault.
inside sparse_chunks(const part_bytes& p, bool exact)
{
    inside in;
    in.rows = {{"NR", "TYPE", "BLOCKS", "AT", "SIZE"}};
    in.numeric = {true, false, true, true, true};
    sparse_header h{};
    std::string why;
    // Must return on failure, as the block size of a header that passed is the divisor below.
    if (!read_sparse_header(p, h, why)) {
        in.problem = why;
        return in;
    }
    in.what = "Android sparse image, " + std::to_string(h.block) + "-byte blocks, " +
              std::to_string(h.chunks) + (h.chunks == 1 ? " chunk" : " chunks");
    sparse_walk walk(p, h);
    for (sparse_chunk c{}; walk.next(c, why);) {
        // Stays empty for chunks without a value, and that emptiness is what makes the JSON value
        // null further down; a fill of zero still shows as 0x00000000.
        char fill[32] = "";
        if (c.what == sparse_chunk::kind::fill || c.what == sparse_chunk::kind::crc)
            std::snprintf(fill, sizeof fill, " 0x%08x", c.value);
        const char* type = c.what == sparse_chunk::kind::raw    ? "raw"
                           : c.what == sparse_chunk::kind::fill ? "fill"
                           : c.what == sparse_chunk::kind::crc  ? "crc32"
                                                                : "dont-care";
        // Expanded length in blocks: 8192 bytes at 4096 a block is 2.
        const std::int64_t blocks = c.len / h.block;
        // Chunks are numbered from 0 by the walk and from 1 in both outputs.
        in.rows.push_back({std::to_string(c.number + 1), type + std::string(fill), std::to_string(blocks),
                           amount(c.out, exact), amount(c.len, exact)});
        in.entries.push_back({{"number", c.number + 1},
                              {"type", type},
                              {"value", *fill ? json(c.value) : json(nullptr)},
                              {"blocks", blocks},
                              {"at", c.out},
                              {"size", c.len}});
    }
    in.problem = why.empty() ? "" : "its chunk table does not add up (" + why + ")";
    return in;
}

} // namespace

// Resolves the name, picks the one lister that suits what it names, then prints its result in
// either form. The code after each call of fail relies on it not returning: `where` is
// dereferenced right after the first.
void list_inside(const cli_command& c, const opened_image& img, const std::string& path,
                 const std::string& asked, bool as_json, bool exact)
{
    const auto where = locate(img.fd, img.h, img.length, path, asked);
    if (!where)
        fail(c, missing_part(asked, path, part_count(img.h)), status_no_header);
    const part_bytes& p = where->p;
    const kind_family family = identify_at(p.fd, p.start, p.held).family;
    const layer* of = where->n.of;
    inside in;
    // The bare partition is told apart by its content, a named layer by its suffix. The sparse
    // magic alone is enough, so an image whose header then fails its checks is still listed, with
    // the reason as its problem.
    if (!of && family == kind_family::boot_image)
        in = boot_parts(p, where->output, exact);
    else if (!of && has_sparse_magic(p.fd, p.start, p.held))
        in = sparse_chunks(p, exact);
    else if (of && std::string(of->suffix) == ".ramdisk" && of->has(p))
        in = ramdisk_entries(p);
    else
        fail(
            c,
            path + ": " + asked +
                " holds nothing whose inside the listing shows (a boot image's parts, its ramdisk's entries, "
                "a sparse image's chunks)",
            status_no_header);
    const std::string title = part_title(where->n.index, where->output);
    if (as_json) {
        print_json({{"image", path},
                    {"name", asked},
                    {"what", in.what.empty() ? json(nullptr) : json(in.what)},
                    {"entries", in.entries},
                    {"problem", in.problem.empty() ? json(nullptr) : json(title + ": " + in.problem)}});
    } else {
        print(printable(path + ": " + asked + (in.what.empty() ? "" : ": " + in.what)) + "\n");
        print(aligned(in.rows, {}, in.numeric, line_width(STDOUT_FILENO)));
        if (!in.problem.empty())
            print("problem: " + printable(title + ": " + in.problem) + "\n");
    }
    // A listing that stopped short has been printed by now, yet still ends with the status for
    // problems, so a script can tell.
    finish(c, in.problem.empty() ? status_sound : status_problems);
}
