// listing.cpp - an image's rows and its problems
#include "listing.h"

#include "compression.h"
#include "io.h"
#include "ramdisk.h"
#include "layer.h"
#include "partition.h"

#include <algorithm>
#include <string>

namespace {

// A sparse table that does not add up, a boot image that can't be whole in
// the bytes the image holds of it, and in the standard layout, a kind that
// another slot takes.
void add_content_problems(const listing& l, const part_row& p, std::vector<problem>& out)
{
    // Rows number partitions from 1 while the header helpers count from 0, so row 1 is index 0.
    const std::uint32_t i = p.number - 1;
    const std::string title = part_title(i, p.name);
    if (p.content.sparse && !p.content.sparse->error.empty())
        out.push_back({table_problem(i, p.name, p.content.sparse->error), true});
    if (p.kind.family == kind_family::boot_image) {
        // An empty p.boot here means read_kind recognised the kind but could not read the header
        // from the bytes it had, so there are no part sizes to check against p.held.
        const std::string misfit = p.boot
                                       ? boot_misfit(*p.boot, p.held)
                                       : "its header needs more than the partition's " + byte_count(p.held);
        if (!misfit.empty())
            out.push_back({title + " holds an Android boot image that can't be whole: " + misfit, true});
    }
    const std::string out_of_place = misplaced(p.kind, part_count(l.header), i);
    if (!out_of_place.empty())
        out.push_back({title + " " + out_of_place, true});
}

// Problems pushed with false concern the table or the probing; those with true concern what a
// partition holds, and json_of repeats them under content_problems.
void add_part_problems(const listing& l, const part_row& p, std::vector<problem>& out)
{
    const std::uint32_t i = p.number - 1;
    for (std::string& own : part_problems(l.header, i, l.length, p.name))
        out.push_back({std::move(own), false});
    if (!p.content.failure.empty())
        out.push_back({part_title(i, p.name) + ": probe failed: " + p.content.failure, false});
    add_content_problems(l, p, out);
}

} // namespace

// Fills only what the header and the file's length tell. Content, kind, boot and facts start
// empty, for the prober, read_kind and read_boot_facts to set later.
listing list_image(const std::string& path, const image_header& h, off_t length)
{
    listing l{path, length, h, {}};
    for (std::uint32_t i = 0; i < part_count(h); i++) {
        const extent e = part_extent(h, i);
        // With no known length, held is -1: the table shows a dash, and the prober skips the row
        // as it does one holding 0 bytes.
        l.parts.push_back({i + 1,
                           output_name(path.c_str(), part_count(h), i),
                           e,
                           length < 0 ? -1 : bytes_in_file(e, length),
                           {},
                           {},
                           {},
                           {}});
    }
    return l;
}

void read_kind(int image, part_row& p)
{
    // The clamp turns a held of -1 into an empty buffer; a negative count cast to size_t would ask
    // for a huge one.
    std::vector<unsigned char> head(
        static_cast<std::size_t>(std::clamp<std::int64_t>(p.held, 0, kind_bytes)));
    const ssize_t got = pread_full(image, head.data(), head.size(), p.e.start);
    if (got <= 0)
        return;
    p.kind = identify(head.data(), static_cast<std::size_t>(got));
    boot_image b;
    if (p.kind.family == kind_family::boot_image &&
        read_boot_image(head.data(), static_cast<std::size_t>(got), b))
        p.boot = b;
}

void read_boot_facts(int image, part_row& p)
{
    if (!p.boot || p.held <= 0 || !boot_misfit(*p.boot, p.held).empty())
        return;
    const part_bytes bytes{image, p.e.start, p.held};
    const boot_layout l = layout_of(*p.boot);
    if (l.parts.empty())
        return;
    boot_facts f;
    const auto compression_at = [&](const boot_part* x) {
        unsigned char head[16] = {};
        if (!x || x->size == 0)
            return std::string(compression_name(compression::none));
        const std::size_t n = std::min<std::size_t>(sizeof head, x->size);
        // Part offsets count from the partition's start: a part at 2048 in a partition starting at
        // 1048576 is read at 1050624.
        if (pread_full(image, head, n, p.e.start + static_cast<off_t>(x->at)) != static_cast<ssize_t>(n))
            return std::string(compression_name(compression::none));
        // A plain archive is named so.
        if (n >= 4 && std::equal(head, head + 4, "0707"))
            return std::string("none");
        return std::string(compression_name(compression_of(head, n)));
    };
    f.kernel_compression = compression_at(part_of(l, "kernel"));
    const boot_part* r = part_of(l, "ramdisk");
    f.ramdisk_compression = compression_at(r);
    if (r && r->size > 0) {
        ramdisk_reader rr({image, p.e.start + static_cast<std::int64_t>(r->at), r->size});
        cpio_entry e;
        std::uint32_t files = 0;
        // Trailers don't end the loop, they just go uncounted, so entries the reader still gives
        // after one are counted too.
        while (rr.next(e, f.ramdisk_why))
            files += e.is_trailer() ? 0U : 1U;
        // A count cut short by an error is dropped, not shown as the total.
        if (f.ramdisk_why.empty())
            f.ramdisk_files = files;
    }
    std::array<std::uint8_t, 20> id{};
    // Where the id isn't computed, id_matches stays empty, which reads as unknown, not as a
    // mismatch.
    if (p.boot->header_version <= 2 && id_of(bytes, l, id))
        f.id_matches = id == p.boot->id;
    p.facts = f;
}

// Reads what probing left in each row, so it must run after probe_all. The image's own size
// problem comes first, then the partitions' in table order.
std::vector<problem> problems_of(const listing& l)
{
    std::vector<problem> out;
    const std::string image = size_problem(l.header, l.length);
    if (!image.empty())
        out.push_back({image, false});
    for (const part_row& p : l.parts)
        add_part_problems(l, p, out);
    return out;
}
