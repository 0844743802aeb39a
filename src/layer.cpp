// layer.cpp - the layer table, and names parsed into a partition, a layer and a path inside it
#include "layer.h"

#include "boot_image.h"
#include "boot_layer.h"
#include "sparse.h"

#include <cerrno>

namespace {

bool has_raw(const part_bytes& p) { return has_sparse_magic(p.fd, p.start, p.held); }

// The path inside goes unused: the expanded form is one whole, with no files to choose from. Note
// that open_expanded() takes why before marks, the reverse of the order here.
std::unique_ptr<view> open_raw(const part_bytes& p, const std::string& /*inside*/, std::size_t marks,
                               std::string& why)
{
    return open_expanded(p, why, marks);
}

std::int64_t raw_cost(const part_bytes& p)
{
    sparse_header h{};
    std::string why;
    // The cost is the chunk count the sparse header states. A header that can't be read costs 0
    // and its reason is dropped here; open_raw() is what hands a reason on.
    return read_sparse_header(p, h, why) ? h.chunks : 0;
}

// Begins with a verb because no_such_layer() puts the partition's file name in front of it.
std::string raw_lacks(const part_bytes& /*p*/)
{
    return "holds no Android sparse image, so it has no expanded form";
}

// Reads the original's chunk table afresh, has the one replacement file written out after its
// pattern, and translates the writer's outcome into the form shared by all layers.
rebuilt rebuild_raw(const part_bytes& p, const std::vector<layer_file>& files, bool /*force*/, int out,
                    progress* shown)
{
    rebuilt r;
    sparse_table t;
    std::string why;
    // Checked when the packer planned the run: a table that no longer adds
    // up has changed since.
    if (files.size() != 1 || !read_sparse(p, t, why)) {
        // The table's reason in why isn't passed on; EIO stands in for it, so that err is not left
        // without a cause.
        r.failed = rebuilt::failure::original;
        r.err = EIO;
        return r;
    }
    const sparse_written w = write_sparse_like(p, t, files[0].fd, files[0].length, out, shown);
    // Copied before the outcome is looked at, so a failed write carries its size and error number
    // as well.
    r.size = w.size;
    r.err = w.err;
    switch (w.failed) {
    case sparse_written::failure::none: break;
    case sparse_written::failure::original: r.failed = rebuilt::failure::original; break;
    case sparse_written::failure::file: r.failed = rebuilt::failure::file; break;
    case sparse_written::failure::out: r.failed = rebuilt::failure::out; break;
    case sparse_written::failure::too_large:
        // The one outcome explained in words, as no error number describes it. The limit is the
        // largest 32-bit count: with blocks of 4096 bytes it comes to 17592186040320 bytes, one
        // block short of 16 TiB.
        r.failed = rebuilt::failure::too_large;
        r.why = "takes more than 4294967295 blocks of " + std::to_string(t.h.block) +
                " bytes, more than a sparse image counts";
        break;
    }
    return r;
}

// Compares everything from at to the end, so at must be where the suffix would start and not past
// the end of s, where compare() throws.
bool ends_with(const std::string& s, std::size_t at, const char* suffix)
{
    const std::string tail = suffix;
    return s.compare(at, std::string::npos, tail) == 0;
}

} // namespace

// Serves as the .raw row's unreadable(), to which unreadable_layer() may append more, hence no
// full stop.
std::string table_problem(std::uint32_t i, const std::string& name, const std::string& why)
{
    return part_title(i, name) + " is an Android sparse image whose chunk table does not add up (" + why +
           ")";
}

const std::vector<layer>& layers()
{
    // Built on the first call and never changed afterwards, so the layer pointers that
    // parse_part_name() hands out stay valid for the rest of the run.
    static const std::vector<layer> all = [] {
        // This row must stay first: layer_of() falls back on the front of the table.
        std::vector<layer> rows = {{".raw", has_raw, true, true, " expanded", "the sparse image", false,
                                    false, open_raw, nullptr, raw_cost, raw_lacks, table_problem, rebuild_raw,
                                    false}};
        const std::vector<layer> boot = boot_layers();
        rows.insert(rows.end(), boot.begin(), boot.end());
        return rows;
    }();
    return all;
}

std::vector<std::pair<std::string, std::string>> header_fields(const part_bytes& p)
{
    boot_image b;
    // A partition that can't be read as a boot image gives an empty list, not an error.
    return read_boot_image(p, b) ? fields_of(b) : std::vector<std::pair<std::string, std::string>>{};
}

const layer& layer_of(const std::string& suffix)
{
    for (const layer& l : layers())
        if (suffix == l.suffix)
            return l;
    // An unknown suffix gives the .raw row, and the caller can't tell that from a real match.
    return layers().front();
}

std::string layer_name(const layer& l, const std::string& output) { return file_name_of(output) + l.suffix; }

std::optional<part_name> parse_part_name(const std::string& name, const char* image_path, std::uint32_t count)
{
    // The whole name is tried first, so a partition whose own name ends in a layer's suffix is
    // found as itself. A null layer means the partition's plain bytes.
    if (const auto i = find_part(name, image_path, count))
        return part_name{*i, nullptr, ""};
    for (const layer& l : layers()) {
        const std::string suffix = l.suffix;
        if (!l.has_paths) {
            // The length test comes first: it keeps the subtraction from wrapping below zero and
            // leaves at least one character to name a partition, so ".raw" alone matches nothing.
            if (name.size() <= suffix.size() || !ends_with(name, name.size() - suffix.size(), l.suffix))
                continue;
            // "x.raw" is looked up as "x"; if that names no partition, the next layer gets its
            // turn.
            if (const auto i = find_part(name.substr(0, name.size() - suffix.size()), image_path, count))
                return part_name{*i, &l, ""};
            continue;
        }
        // A path may hold the suffix again: the first place where what comes
        // before it names a partition is where the path begins.
        for (std::size_t at = name.find(suffix); at != std::string::npos; at = name.find(suffix, at + 1))
            if (at + suffix.size() < name.size())
                if (const auto i = find_part(name.substr(0, at), image_path, count))
                    return part_name{*i, &l, name.substr(at + suffix.size())};
    }
    return std::nullopt;
}

std::optional<located> locate(int fd, const image_header& h, off_t length, const std::string& path,
                              const std::string& asked)
{
    const std::uint32_t count = part_count(h);
    const auto n = parse_part_name(asked, path.c_str(), count);
    if (!n)
        return std::nullopt;
    // A result means only that the name could be parsed. Whether the partition really holds that
    // layer isn't tested here.
    return located{*n, output_name(path.c_str(), count, n->index), bytes_of(fd, h, n->index, length)};
}

std::string no_such_layer(const layer& l, const part_bytes& p, const std::string& asked,
                          const std::string& image, const std::string& output)
{
    // Asked for x.raw in fw.bin, this can read "no partition x.raw in fw.bin: x holds no Android
    // sparse image, so it has no expanded form".
    return "no partition " + asked + " in " + image + ": " + file_name_of(output) + " " + l.lacks(p);
}

std::string unreadable_layer(const layer& l, std::uint32_t i, const std::string& output,
                             const std::string& why, const std::string& inside)
{
    // A file of an archive: why names it already.
    if (!inside.empty())
        return part_title(i, output) + ": " + why;
    // The layer's own account of the damage, then the name that therefore can't be had, such as ":
    // no x.raw".
    return l.unreadable(i, output, why) + ": no " + layer_name(l, output);
}
