// list.cpp - tarnifex-list: see inside an image without taking it apart
#include "cli.h"
#include "columns.h"
#include "environment.h"
#include "fatal.h"
#include "human.h"
#include "image.h"
#include "io.h"
#include "inside.h"
#include "listing.h"
#include "output.h"
#include "printable.h"
#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// However many partitions an image has, and however each one's probe ends,
// the listing is done probing within this time.
constexpr auto probe_budget = std::chrono::seconds(30);

struct options {
    bool as_json = false;
    bool long_form = false;
    /// --no-sandbox: probe without the filter where the system refuses it.
    bool unconfined_if_refused = false;
    /// --bytes: exact byte counts rather than 6K or 1.5G.
    bool exact = false;
};

const cli_command command = {
    "tarnifex-list",
    {"IMAGE [NAME]"},
    {bytes_option,
     {'l', "long", nullptr,
      "each partition's full description under its row (for a\n"
      "sparse image, also its facts and what it expands to), and\n"
      "its UUID there where the row has no room for it"},
     {'S', "no-sandbox", nullptr,
      "where the system refuses the probe its system-call filter,\n"
      "probe contents without it"},
     {0, "json", nullptr, "one JSON document on standard output"}},
    1,
    2,
    "Lists the partitions of a firmware image (any image of the format tarnifex takes\n"
    "apart), what each one holds, and what is wrong with the image, without writing\n"
    "anything. With NAME, the inside of that one: a boot image's parts (boot.img),\n"
    "its ramdisk's entries (boot.img.ramdisk), a sparse image's chunks.\n",
    "Exit status: 0 sound, 1 listed with problems, 2 no header to list, 3 listing\n"
    "not written, 64 usage, or standard output the image itself.",
    std::string(" (magic database ") + magic_database_version() + ")",
    status_unwritten,
};

std::string or_dash(const std::string& s) { return s.empty() ? "-" : printable(s); }

// The start of a description, up to its first comma.
std::string first_words(const std::string& description)
{
    return description.substr(0, description.find(','));
}

// What the partition holds, in a word: libblkid's type, else the start of
// libmagic's description; for a sparse image, what its expanded bytes hold.
std::string content_type(const part_row& p)
{
    const probe_answer& c = p.content;
    if (!c.type.empty())
        return c.type;
    if (!c.failure.empty())
        return "probe failed";
    if (!c.sparse)
        return first_words(c.description);
    const findings& inner = c.sparse->inner;
    const std::string word = !inner.type.empty() ? inner.type : first_words(inner.description);
    return word.empty() ? "Android sparse image" : word + " (sparse)";
}

// The label and UUID the table shows: a sparse image's are those of what it
// expands to.
const findings& named(const part_row& p) { return p.content.sparse ? p.content.sparse->inner : p.content; }

std::string layout(const image_header& h)
{
    return part_count(h) == standard_count ? "standard" : "numbered";
}

// A byte count as people read it, or exact, with --bytes.
std::string amount(std::int64_t n, bool exact) { return exact ? std::to_string(n) : human_size(n); }

// The image, its partitions and its layout; the header's total where it
// differs from the file's length, and its two words where they hold
// anything, on a line of their own.
std::string image_line(const listing& l, bool exact)
{
    const std::uint32_t count = part_count(l.header);
    const auto size = [&](std::int64_t n) { return amount(n, exact) + (exact ? " bytes" : ""); };
    std::string line = printable(l.path) + ": " + (l.length < 0 ? "no length" : size(l.length)) + ", " +
                       std::to_string(count) + (count == 1 ? " partition (" : " partitions (") +
                       layout(l.header) + " layout)";
    if (l.length != total_size(l.header))
        line += ", header total " + size(total_size(l.header));
    line += "\n";
    if (header_word(l.header, 0) || header_word(l.header, 1)) {
        char words[64];
        std::snprintf(words, sizeof words, "header words 0x%08x 0x%08x\n", header_word(l.header, 0),
                      header_word(l.header, 1));
        line += words;
    }
    return line;
}

// Items in a line, one after another with commas between them.
void listed(std::string& line, const std::string& item)
{
    if (!line.empty())
        line += ", ";
    line += item;
}

// A boot image's first line (its version, page size, board and OS version)
// and second (its base and offsets, as mkbootimg takes them).
std::vector<std::string> boot_header_lines(const boot_image& b)
{
    std::string head = "Android boot image, header version " + std::to_string(b.header_version) +
                       ", page size " + std::to_string(b.page_size);
    std::string where;
    for (const auto& [name, value] : fields_of(b)) {
        if (name == "header version" || name == "page size" || value.empty())
            continue;
        if (name == "board")
            head += ", board \"" + printable(value) + "\"";
        else if (name == "os version")
            head += ", OS version " + value;
        else if (name == "os patch level")
            head += ", patch level " + value;
        else {
            listed(where, name);
            where += " " + value;
        }
    }
    std::vector<std::string> lines = {head};
    if (!where.empty())
        lines.push_back(where);
    return lines;
}

// A boot image as the listing reads it itself: its header's fields, its
// parts with their compressions, its whole command line, and its id.
std::vector<std::string> boot_lines(const part_row& p, bool exact)
{
    const boot_image& b = *p.boot;
    const boot_facts& f = *p.facts;
    std::vector<std::string> lines = boot_header_lines(b);
    std::string parts;
    for (const boot_part& x : layout_of(b).parts) {
        std::string item = x.what;
        item += " " + amount(x.size, exact);
        if (exact)
            item += " bytes";
        if (std::string(x.key) == "kernel")
            item += " (" + f.kernel_compression + ")";
        if (std::string(x.key) == "ramdisk") {
            const std::string files =
                f.ramdisk_files ? std::to_string(*f.ramdisk_files) + " files" : "files unreadable";
            item += " (" + f.ramdisk_compression + ", " + files + ")";
        }
        listed(parts, item);
    }
    lines.push_back(parts);
    lines.push_back("cmdline: " + printable(b.cmdline));
    if (f.id_matches)
        lines.push_back(*f.id_matches ? "id: matches its parts" : "id: does not match its parts");
    return lines;
}

// What --long shows below a row: the description; for a sparse image, its
// header's facts and the description of what it expands to.
std::vector<std::string> long_lines(const part_row& p, bool exact)
{
    std::vector<std::string> lines;
    if (p.boot && p.facts)
        return boot_lines(p, exact);
    if (!p.content.description.empty())
        lines.push_back(printable(p.content.description));
    if (!p.content.sparse || p.content.sparse->block == 0)
        return lines;
    const sparse_facts& s = *p.content.sparse;
    lines.push_back("sparse: " + std::to_string(s.block) + "-byte blocks in " + std::to_string(s.chunks) +
                    (s.chunks == 1 ? " chunk, " : " chunks, ") + amount(s.expanded, exact) +
                    (exact ? " bytes" : "") + " expanded");
    if (!s.inner.description.empty())
        lines.push_back(printable(s.inner.description));
    return lines;
}

void print_table(const listing& l, const std::vector<problem>& problems, const options& o)
{
    print(image_line(l, o.exact));
    if (!l.parts.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"NR", "NAME", "START", "SIZE", "IN FILE", "TYPE", "LABEL", "UUID"}};
        std::vector<std::vector<std::string>> below = {{}};
        for (const part_row& p : l.parts) {
            rows.push_back({std::to_string(p.number), printable(p.name), amount(p.e.start, o.exact),
                            amount(p.e.size, o.exact), p.held < 0 ? "-" : amount(p.held, o.exact),
                            or_dash(content_type(p)), or_dash(named(p).label), or_dash(named(p).uuid)});
            below.push_back(o.long_form ? long_lines(p, o.exact) : std::vector<std::string>{});
        }
        const std::size_t line = line_width(STDOUT_FILENO);
        const std::vector<bool> numeric = {true, false, true, true, true, false, false, false};
        std::string table = aligned(rows, below, numeric, line);
        // The UUID in its column where there is room for it; where there is
        // none, the long form gives it on a line of its own below the row.
        if (widest(table) > line) {
            for (std::size_t r = 0; r < rows.size(); r++) {
                if (o.long_form && r > 0 && rows[r].back() != "-")
                    below[r].insert(below[r].begin(), "UUID " + rows[r].back());
                rows[r].pop_back();
            }
            table = aligned(rows, below, numeric, line);
        }
        print(table);
    }
    for (const problem& q : problems)
        print("problem: " + printable(q.text) + "\n");
}

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A header field as fields_of gives it, a number: "0x10000000" read back.
std::uint64_t field(const boot_image& b, const std::string& name)
{
    for (const auto& [key, value] : fields_of(b))
        if (key == name)
            return std::stoull(value, nullptr, 16);
    return 0;
}

// A sparse image's header facts (null where its header failed its checks),
// what its expanded bytes hold, and why its table does not add up.
json sparse_json(const sparse_facts& s)
{
    const auto known = [&](std::int64_t n) { return s.block == 0 ? json(nullptr) : json(n); };
    return {{"block_size", known(s.block)},
            {"chunks", known(s.chunks)},
            {"expanded_size", known(s.expanded)},
            {"type", or_null(s.inner.type)},
            {"label", or_null(s.inner.label)},
            {"uuid", or_null(s.inner.uuid)},
            {"description", or_null(s.inner.description)},
            {"error", or_null(s.error)}};
}

// A boot image's header, each field null where its version has none.
json boot_json(const boot_image& b, const std::optional<boot_facts>& f)
{
    const bool v1_v2 = b.has_addresses && b.header_version >= 1;
    const bool v2 = b.has_addresses && b.header_version >= 2;
    const auto only = [](bool has, auto v) { return has ? json(v) : json(nullptr); };
    return {{"header_version", b.header_version},
            {"page_size", b.page_size},
            {"kernel_size", b.kernel_size},
            {"ramdisk_size", b.ramdisk_size},
            {"second_size", only(b.has_addresses, b.second_size)},
            {"dtb_size", only(v2, b.dtb_size)},
            {"recovery_dtbo_size", only(v1_v2, b.recovery_dtbo_size)},
            {"signature_size", only(b.header_version >= 4, b.signature_size)},
            {"kernel_addr", only(b.has_addresses, b.kernel_addr)},
            {"ramdisk_addr", only(b.has_addresses, b.ramdisk_addr)},
            {"second_addr", only(b.has_addresses, b.second_addr)},
            {"tags_addr", only(b.has_addresses, b.tags_addr)},
            {"dtb_addr", only(v2, b.dtb_addr)},
            {"name", or_null(b.name)},
            {"cmdline", or_null(b.cmdline)},
            {"os_version", or_null(b.os_version)},
            {"os_patch_level", or_null(b.os_patch_level)},
            {"base", only(b.has_addresses, field(b, "base"))},
            {"kernel_offset", only(b.has_addresses, field(b, "kernel offset"))},
            {"ramdisk_offset", only(b.has_addresses, field(b, "ramdisk offset"))},
            {"second_offset", only(b.has_addresses, field(b, "second offset"))},
            {"tags_offset", only(b.has_addresses, field(b, "tags offset"))},
            {"dtb_offset", only(v2, field(b, "dtb offset"))},
            {"kernel_compression", f ? json(f->kernel_compression) : json(nullptr)},
            {"ramdisk_compression", f ? json(f->ramdisk_compression) : json(nullptr)},
            {"ramdisk_files", f && f->ramdisk_files ? json(*f->ramdisk_files) : json(nullptr)},
            {"id_matches", f && f->id_matches ? json(*f->id_matches) : json(nullptr)}};
}

json json_of(const listing& l, const std::vector<problem>& problems, bool sandboxed)
{
    json parts = json::array();
    for (const part_row& p : l.parts)
        parts.push_back({{"number", p.number},
                         {"name", p.name},
                         {"start", p.e.start},
                         {"size", p.e.size},
                         {"bytes_in_file", p.held < 0 ? json(nullptr) : json(p.held)},
                         {"type", or_null(content_type(p))},
                         {"blkid_type", or_null(p.content.type)},
                         {"label", or_null(named(p).label)},
                         {"uuid", or_null(named(p).uuid)},
                         {"description", or_null(p.content.description)},
                         {"sparse", p.content.sparse ? sparse_json(*p.content.sparse) : json(nullptr)},
                         {"boot", p.boot ? boot_json(*p.boot, p.facts) : json(nullptr)}});
    json all = json::array();
    json content = json::array();
    for (const problem& q : problems) {
        all.push_back(q.text);
        if (q.content)
            content.push_back(q.text);
    }
    return {{"image", l.path},
            {"file_size", l.length < 0 ? json(nullptr) : json(l.length)},
            {"total_size", total_size(l.header)},
            {"part_count", part_count(l.header)},
            {"layout", layout(l.header)},
            {"words", {header_word(l.header, 0), header_word(l.header, 1)}},
            {"sandbox", sandboxed},
            {"partitions", parts},
            {"problems", all},
            {"content_problems", content}};
}

// No header to list: why, naming the image, on stderr, and with --json a
// document that says the same.
[[noreturn]] void no_header(const std::string& path, const options& o, bool sandboxed, const std::string& msg)
{
    if (o.as_json)
        print_json({{"image", path},
                    {"error", msg},
                    {"file_size", nullptr},
                    {"total_size", nullptr},
                    {"part_count", nullptr},
                    {"layout", nullptr},
                    {"words", nullptr},
                    {"sandbox", sandboxed},
                    {"partitions", json::array()},
                    {"problems", json::array()},
                    {"content_problems", json::array()}});
    warn(command, msg);
    finish(command, status_no_header);
}

// Probes every partition that holds bytes, a few side by side, within the
// listing's budget, and keeps the problems of the probing itself: no filter
// and no --no-sandbox, so no contents; or the time running out. Answers are
// taken in table order, so the partition where probing stops is always the
// same.
struct prober {
    prober(int image, int refusal, bool unconfined_if_refused)
        : fd(image), sandboxed(refusal == 0), refused(refusal), probing(sandboxed || unconfined_if_refused)
    {
    }

    int fd;
    bool sandboxed;
    int refused;
    bool probing;
    std::vector<problem> problems;
    probe_clock::time_point budget_end = probe_clock::now() + probe_budget;
    std::size_t side_by_side = probes_at_once(fd);
    std::deque<std::pair<part_row*, probe_job>> running;

    void out_of_time(const part_row& p)
    {
        problems.push_back({"probing took the listing's " + std::to_string(probe_budget.count()) +
                                " s: partitions from " + std::to_string(p.number) +
                                " on are listed without their contents",
                            false});
    }

    // Takes the oldest probe's answer; false when probing is to stop.
    bool settle()
    {
        part_row& p = *running.front().first;
        probe_job job = running.front().second;
        running.pop_front();
        p.content = finish_probe(job);
        if (p.content.out_of_time) {
            p.content = {};
            p.kind = {};
            p.boot.reset();
            out_of_time(p);
            return false;
        }
        return true;
    }

    // Starts a probe for p once there is room; false where probing stopped.
    // A probe that can't start for want of processes waits for a running one
    // to end; only with none running is it that partition's failure.
    bool start(part_row& p)
    {
        while (!running.empty() && (running.size() >= side_by_side || probe_clock::now() >= budget_end))
            if (!settle())
                return false;
        for (;;) {
            if (probe_clock::now() >= budget_end) {
                out_of_time(p);
                return false;
            }
            probe_job job = start_probe(fd, p.e.start, p.held, sandboxed, budget_end);
            if (job.err != EAGAIN || running.empty()) {
                running.emplace_back(&p, job);
                return true;
            }
            if (!settle())
                return false;
        }
    }

    // `unloaded`: why the magic database could not be loaded, or empty.
    void probe_all(listing& l, const std::string& unloaded)
    {
        const bool contents =
            std::any_of(l.parts.begin(), l.parts.end(), [](const part_row& p) { return p.held > 0; });
        // Said only where some partition has contents to go without.
        if (!probing && contents)
            problems.push_back({"the system refuses the probe its system-call filter (" +
                                    std::string(std::strerror(refused)) +
                                    "): partitions are listed without their contents; --no-sandbox (-S) "
                                    "probes them without the filter",
                                false});
        if (!probing)
            return;
        if (!unloaded.empty())
            problems.push_back({"the magic database could not be loaded (" + unloaded +
                                    "): partitions are listed without their descriptions",
                                false});
        bool going = true;
        for (auto p = l.parts.begin(); going && p != l.parts.end(); ++p) {
            if (p->held <= 0)
                continue;
            going = start(*p);
            // The listing's own bounded look at the first bytes, like its
            // reading of the header: for each partition that is probed.
            if (going)
                read_kind(fd, *p);
        }
        while (going && !running.empty())
            going = settle();
        // Those still running once probing stopped early.
        for (auto& [p, job] : running)
            cancel_probe(job);
    }
};

// Options anywhere, as with GNU tools; "--" ends them. One image.
options parse_options(int argc, char** argv, std::string& path, std::string& inside)
{
    options o;
    const std::vector<std::string> operands =
        read_command_line(argc, argv, command, [&](const cli_option& opt, const char*) {
            switch (opt.letter) {
            case 'b': o.exact = true; break;
            case 'l': o.long_form = true; break;
            case 'S': o.unconfined_if_refused = true; break;
            default: o.as_json = true; break;
            }
        });
    path = operands[0];
    inside = operands.size() > 1 ? operands[1] : "";
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    forget_environment();
    // A listing written to nowhere would pass for one that was read.
    if (fill_standard_descriptors())
        fail(command, "standard output is closed", status_unwritten);
    std::string path;
    std::string inside;
    const options o = parse_options(argc, argv, path, inside);
    // Inherited as ignored, SIGCHLD would make the children's statuses
    // vanish: every probe's ending would read as nonsense.
    std::signal(SIGCHLD, SIG_DFL);

    // Found by the listing itself before any probe, so that no probe's
    // answer can switch the filter off; the check runs while the header is
    // read and the magic database loaded.
    // The inside of one layer is the toolkit's own reading: no probe runs.
    if (!inside.empty()) {
        const opened_image img = open_image(path);
        refuse_stream(command, img.stream, path + ": standard output is the image itself");
        if (img.failed != opened_image::trouble::none)
            fail(command, img.why, status_no_header);
        list_inside(command, img, path, inside, o.as_json, o.exact);
    }
    filter_check check = start_filter_check();
    const opened_image img = open_image(path);
    if (img.failed == opened_image::trouble::open)
        no_header(path, o, filter_refusal(check) == 0, img.why);
    refuse_stream(command, img.stream, path + ": standard output is the image itself");
    if (img.failed == opened_image::trouble::header)
        no_header(path, o, filter_refusal(check) == 0, img.why);
    const int fd = img.fd;

    listing l = list_image(path, img.h, img.length);
    // Loaded whether or not the system takes the filter: it almost always
    // does, and the check is not waited for.
    const std::string unloaded = load_magic_database();
    const int refusal = filter_refusal(check);
    prober probing(fd, refusal, o.unconfined_if_refused);
    probing.probe_all(l, unloaded);
    if (o.long_form || o.as_json)
        for (part_row& p : l.parts)
            read_boot_facts(fd, p);
    std::vector<problem> problems = problems_of(l);
    problems.insert(problems.end(), probing.problems.begin(), probing.problems.end());
    if (o.as_json)
        print_json(json_of(l, problems, refusal == 0));
    else
        print_table(l, problems, o);
    finish(command, problems.empty() ? status_sound : status_problems);
}
