// boot_layer.cpp - a boot image's parts, command line and ramdisk files as views, and their rows of the layer
// table
#include "boot_layer.h"

#include "boot_image.h"
#include "io.h"
#include "kinds.h"
#include "ramdisk.h"

#include <algorithm>
#include <cerrno>

namespace {

// A part as the image holds it, not padded.
class part_view final : public view {
  public:
    // The offset is kept relative to the partition's start, so read and in_image add part.start to
    // it to reach a place in the image.
    part_view(const part_bytes& p, const boot_part& x)
        : view(p), at(static_cast<std::int64_t>(x.at)), len(x.size)
    {
    }

    std::int64_t size() const override { return len; }
    std::int64_t allocated() const override { return len; }
    std::int64_t read(char* buf, std::int64_t n, std::int64_t off) const override
    {
        // An offset past the end reads as 0 bytes, the same as the end of a file, and not as an
        // error.
        if (off < 0 || off >= len || n <= 0)
            return 0;
        // The read is cut at the part's end, so padding after it is never returned: with len 100,
        // off 90 and n 50, 10 bytes are read.
        const auto k = static_cast<std::size_t>(std::min(n, len - off));
        return pread_full(part.fd, buf, k, part.start + at + off);
    }
    std::int64_t seek(std::int64_t off, bool hole) const override
    {
        // Set before the range test, as lseek reports an offset past the end; it means something
        // only when -1 is returned.
        errno = ENXIO;
        if (off < 0 || off >= len)
            return -1;
        // The part counts as data throughout, so data is found at off itself and the only hole is
        // the one at the end.
        return hole ? len : off;
    }
    std::int64_t in_image(std::int64_t off, std::int64_t& where) const override
    {
        where = part.start + at + off;
        // The count runs from off to the part's end: 10 for off 90 of 100. Where it is 0, the
        // place just put in where is not one of the part's bytes.
        return off < len ? len - off : 0;
    }
    extent made_from() const override { return {at, len}; }

  private:
    std::int64_t at;
    std::int64_t len;
};

// Text made from the header: the command line, with a newline.
class text_view final : public view {
  public:
    text_view(const part_bytes& p, std::string t, std::int64_t header)
        : view(p), text(std::move(t)), head(header)
    {
    }

    std::int64_t size() const override { return static_cast<std::int64_t>(text.size()); }
    std::int64_t allocated() const override { return size(); }
    std::int64_t read(char* buf, std::int64_t n, std::int64_t off) const override
    {
        if (off < 0 || off >= size() || n <= 0)
            return 0;
        const auto k = static_cast<std::size_t>(std::min(n, size() - off));
        // The text is held in memory, so this read can't fail the way part_view's can.
        std::copy_n(text.data() + off, k, buf);
        return static_cast<std::int64_t>(k);
    }
    std::int64_t seek(std::int64_t off, bool hole) const override
    {
        errno = ENXIO;
        if (off < 0 || off >= size())
            return -1;
        return hole ? size() : off;
    }
    // The text with its added newline is no run of the image's bytes, so 0 is returned and where
    // is left untouched.
    std::int64_t in_image(std::int64_t /*off*/, std::int64_t& /*where*/) const override { return 0; }
    extent made_from() const override { return {0, head}; }

  private:
    std::string text;
    std::int64_t head;
};

// A boot image in p whose parts are all there, or why not.
bool whole(const part_bytes& p, boot_image& b, std::string& why)
{
    // The order matters: the fields that boot_misfit and layout_of go by are filled in here.
    if (!read_boot_image(p, b)) {
        why = "its header needs more than the partition's " + byte_count(p.held);
        return false;
    }
    why = boot_misfit(b, p.held);
    // A layout without parts marks an unknown version. It is looked at only when nothing else
    // misfits, so an earlier reason isn't overwritten.
    if (why.empty() && layout_of(b).parts.empty())
        why = "its header version " + std::to_string(b.header_version) + " is none the toolkit knows";
    return why.empty();
}

bool is_boot(const part_bytes& p)
{
    return identify_at(p.fd, p.start, p.held).family == kind_family::boot_image;
}

// Whether the header's version has the part.
bool has_part(const part_bytes& p, const char* key)
{
    boot_image b;
    if (!is_boot(p))
        return false;
    // A header too short to say is found out when the view is opened.
    if (!read_boot_image(p, b))
        return true;
    const boot_layout l = layout_of(b);
    // An unknown version also counts as having the part, so that opening it fails in whole, which
    // names the version, instead of the part being called missing.
    return l.parts.empty() || part_of(l, key) != nullptr;
}

std::string lacks(const part_bytes& p, const char* what)
{
    boot_image b;
    // The header is read again to name its version; where that fails, the message falls back to
    // there being no boot image.
    if (is_boot(p) && read_boot_image(p, b))
        return "holds an Android boot image of header version " + std::to_string(b.header_version) +
               ", which has no " + what;
    return std::string("holds no Android boot image, so it has no ") + what;
}

std::unique_ptr<view> open_part(const part_bytes& p, const char* key, std::string& why)
{
    boot_image b;
    if (!whole(p, b, why))
        return nullptr;
    const boot_layout l = layout_of(b);
    const boot_part* x = part_of(l, key);
    if (!x) {
        why = lacks(p, key);
        return nullptr;
    }
    // The view takes the offset and size out of x, which points into the local layout and is gone
    // on return.
    return std::make_unique<part_view>(p, *x);
}

// The ramdisk's bytes, of a whole boot image.
bool ramdisk_of(const part_bytes& p, part_bytes& r, extent& in_partition, std::string& why)
{
    boot_image b;
    if (!whole(p, b, why))
        return false;
    // Kept while x points into it.
    const boot_layout l = layout_of(b);
    const boot_part* x = part_of(l, "ramdisk");
    // The same bytes are given twice: r from the image's start, in_partition from the partition's.
    // For a partition at 1048576 with its ramdisk at 4096, r starts at 1052672 and in_partition at
    // 4096.
    r = {p.fd, p.start + static_cast<std::int64_t>(x->at), x->size};
    in_partition = {static_cast<std::int64_t>(x->at), x->size};
    return true;
}

std::string boot_unreadable(std::uint32_t i, const std::string& output, const std::string& why)
{
    return part_title(i, output) + " holds an Android boot image that can't be whole: " + why;
}

std::int64_t no_cost(const part_bytes& /*p*/) { return 0; }

// The key is a template argument because the table holds plain function pointers, which have no
// room for it.
template <const char* key> bool has_this(const part_bytes& p) { return has_part(p, key); }

template <const char* key>
std::unique_ptr<view> open_this(const part_bytes& p, const std::string& /*inside*/, std::size_t /*marks*/,
                                std::string& why)
{
    return open_part(p, key, why);
}

// Named arrays, since a string literal can't be a template argument. Their text is what part_of
// looks up, so it must match the layout's keys.
constexpr char kernel[] = "kernel";
constexpr char ramdisk[] = "ramdisk";
constexpr char second[] = "second";
constexpr char recovery_dtbo[] = "recovery_dtbo";
constexpr char dtb[] = "dtb";

std::string kernel_lacks(const part_bytes& p) { return lacks(p, "kernel"); }
std::string ramdisk_lacks(const part_bytes& p) { return lacks(p, "ramdisk"); }
std::string second_lacks(const part_bytes& p) { return lacks(p, "second stage"); }
std::string dtbo_lacks(const part_bytes& p) { return lacks(p, "recovery DTBO"); }
std::string dtb_lacks(const part_bytes& p) { return lacks(p, "DTB"); }
std::string cmdline_lacks(const part_bytes& p) { return lacks(p, "command line"); }
std::string files_lacks(const part_bytes& p) { return lacks(p, "ramdisk"); }

// No version is without a command line here, so the kind of image is the only test.
bool has_cmdline(const part_bytes& p) { return is_boot(p); }

std::unique_ptr<view> open_cmdline(const part_bytes& p, const std::string& /*inside*/, std::size_t /*marks*/,
                                   std::string& why)
{
    boot_image b;
    // Only the header has to be readable, not the whole image, so the command line can still be
    // had where the parts don't fit the partition.
    if (!read_boot_image(p, b)) {
        why = "its header needs more than the partition's " + byte_count(p.held);
        return nullptr;
    }
    // How much header the text is said to come from depends on the version, and is cut to what the
    // partition holds: 1660 becomes 1600 where held is 1600.
    const std::int64_t head = b.header_version >= 3 ? 1584 : 1660;
    // rebuild_boot drops one trailing newline again, so a command line written back as it was read
    // compares equal to the header's.
    return std::make_unique<text_view>(p, b.cmdline + "\n", std::min(head, p.held));
}

std::unique_ptr<view> open_file(const part_bytes& p, const std::string& inside, std::size_t /*marks*/,
                                std::string& why)
{
    part_bytes r{};
    extent in_partition{};
    if (!ramdisk_of(p, r, in_partition, why))
        return nullptr;
    // r is where the ramdisk is read from; in_partition goes along because r no longer tells where
    // the partition starts.
    return open_ramdisk_file(r, inside, in_partition, why);
}

std::vector<std::string> paths_of(const part_bytes& p, std::string& why)
{
    part_bytes r{};
    extent in_partition{};
    // An empty list can come from a failure, so why has to be looked at too.
    if (!ramdisk_of(p, r, in_partition, why))
        return {};
    return ramdisk_paths(r, why);
}

// The files of the ramdisk: where the boot image can't be whole, or its
// ramdisk can't be read, the reason is the one to say.
std::string files_unreadable(std::uint32_t i, const std::string& output, const std::string& why)
{
    return part_title(i, output) + ": " + why;
}

} // namespace

std::vector<layer> boot_layers()
{
    // Fills in what the five part rows share; the arguments are what differs between them. The
    // values go into layer by position, so they must keep the order of its fields.
    const auto part =
        [](const char* suffix, bool (*has)(const part_bytes&),
           std::unique_ptr<view> (*open)(const part_bytes&, const std::string&, std::size_t, std::string&),
           std::string (*lack)(const part_bytes&), const char* of) {
            return layer{suffix,          has,          true, false,   of,      "the boot image",
                         false,           false,        open, nullptr, no_cost, lack,
                         boot_unreadable, rebuild_boot, true};
        };
    // Rebuilding goes by these suffixes: gather drops the leading dot to get the part's key,
    // ".recovery_dtbo" giving "recovery_dtbo", and compares ".cmdline" and ".ramdisk/" whole. A
    // suffix changed here has to be changed there.
    return {
        part(".kernel", has_this<kernel>, open_this<kernel>, kernel_lacks, "'s kernel"),
        part(".ramdisk", has_this<ramdisk>, open_this<ramdisk>, ramdisk_lacks, "'s ramdisk"),
        part(".second", has_this<second>, open_this<second>, second_lacks, "'s second stage"),
        part(".recovery_dtbo", has_this<recovery_dtbo>, open_this<recovery_dtbo>, dtbo_lacks,
             "'s recovery DTBO"),
        part(".dtb", has_this<dtb>, open_this<dtb>, dtb_lacks, "'s DTB"),
        {".cmdline", has_cmdline, true, false, "'s command line", "the boot image", false, true, open_cmdline,
         nullptr, no_cost, cmdline_lacks, boot_unreadable, rebuild_boot, true},
        {".ramdisk/", has_this<ramdisk>, false, false, "'s ramdisk file", "the boot image", true, false,
         open_file, paths_of, no_cost, files_lacks, files_unreadable, rebuild_boot, true},
    };
}
