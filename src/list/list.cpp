// list.cpp - tarnifex-list: see inside an image without taking it apart
#include "image_header.h"
#include "io.h"
#include "listing.h"
#include "probe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

using json = nlohmann::ordered_json;

// Statuses for scripts: the image is sound, has problems, has no header to
// list, or its listing could not be written; and a command line that makes no
// sense.
constexpr int status_sound = 0;
constexpr int status_problems = 1;
constexpr int status_no_header = 2;
constexpr int status_unwritten = 3;
constexpr int status_usage = 64;

constexpr const char* usage = "usage: tarnifex-list [--json] IMAGE\n";

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

[[noreturn]] void finish(int status)
{
    // A listing cut short by a full disk must not pass for a whole one.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("write");
        std::exit(status_unwritten);
    }
    std::exit(status);
}

// Names and labels come from the image and its maker: control characters in
// them are shown escaped, so that none reaches the terminal.
std::string printable(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, c == '\\' ? "\\\\" : "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// Columns are as wide as the characters in them, not the bytes.
std::size_t width(const std::string& s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : printable(s); }

std::string content_type(const part_row& p)
{
    return p.content.failure.empty() ? p.content.type : "probe failed";
}

std::string layout(const image_header& h)
{
    return part_count(h) == standard_count ? "standard" : "numbered";
}

std::string image_line(const listing& l)
{
    char words[64];
    std::snprintf(words, sizeof words, "words 0x%08x 0x%08x", header_word(l.header, 0),
                  header_word(l.header, 1));
    return printable(l.path) + ": " + (l.length < 0 ? "no length" : std::to_string(l.length) + " bytes") +
           ", header total " + std::to_string(total_size(l.header)) + ", " +
           std::to_string(part_count(l.header)) + " partitions (" + layout(l.header) + " layout), " + words +
           "\n";
}

// Columns as wide as their widest cell: numbers to the right, words to the
// left, the last column unpadded.
std::string aligned(const std::vector<std::vector<std::string>>& rows)
{
    const bool numeric[] = {true, false, true, true, true, false, false, false};
    std::vector<std::size_t> widths(rows[0].size());
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); c++)
            widths[c] = std::max(widths[c], width(row[c]));
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); c++) {
            const std::string pad(widths[c] - width(row[c]), ' ');
            if (c > 0)
                out += ' ';
            out += numeric[c] ? pad + row[c] : c + 1 < row.size() ? row[c] + pad : row[c];
        }
        out += '\n';
    }
    return out;
}

void print_table(const listing& l, const std::vector<std::string>& problems)
{
    print(image_line(l));
    if (!l.parts.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"NR", "NAME", "START", "SIZE", "IN FILE", "TYPE", "LABEL", "UUID"}};
        for (const part_row& p : l.parts)
            rows.push_back({std::to_string(p.number), printable(p.name), std::to_string(p.e.start),
                            std::to_string(p.e.size), p.held < 0 ? "-" : std::to_string(p.held),
                            or_dash(content_type(p)), or_dash(p.content.label), or_dash(p.content.uuid)});
        print(aligned(rows));
    }
    for (const std::string& p : problems)
        print("problem: " + printable(p) + "\n");
}

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

void print_json(const json& doc)
{
    // Names that are not UTF-8 get U+FFFD for each byte that doesn't fit, so
    // the document stays valid whatever the image is called.
    print(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

json json_of(const listing& l, const std::vector<std::string>& problems)
{
    json parts = json::array();
    for (const part_row& p : l.parts)
        parts.push_back({{"number", p.number},
                         {"name", p.name},
                         {"start", p.e.start},
                         {"size", p.e.size},
                         {"bytes_in_file", p.held < 0 ? json(nullptr) : json(p.held)},
                         {"type", or_null(content_type(p))},
                         {"label", or_null(p.content.label)},
                         {"uuid", or_null(p.content.uuid)}});
    return {{"image", l.path},
            {"file_size", l.length < 0 ? json(nullptr) : json(l.length)},
            {"total_size", total_size(l.header)},
            {"part_count", part_count(l.header)},
            {"layout", layout(l.header)},
            {"words", {header_word(l.header, 0), header_word(l.header, 1)}},
            {"partitions", parts},
            {"problems", problems}};
}

// "op: text" for the current error number, as perror would write it.
std::string report(const char* op)
{
    const int err = errno;
    return op + (": " + std::string(std::strerror(err)));
}

// No header to list: the unpacker's own message on stderr, and with --json a
// document that says the same.
[[noreturn]] void no_header(const std::string& path, bool as_json, const std::string& msg)
{
    if (as_json)
        print_json({{"image", path},
                    {"error", msg},
                    {"file_size", nullptr},
                    {"total_size", nullptr},
                    {"part_count", nullptr},
                    {"layout", nullptr},
                    {"words", nullptr},
                    {"partitions", json::array()},
                    {"problems", json::array()}});
    std::fputs((msg + "\n").c_str(), stderr);
    finish(status_no_header);
}

[[noreturn]] void bad_usage()
{
    std::fputs(usage, stderr);
    std::exit(status_usage);
}

void probe_all(int fd, listing& l)
{
    bool said = false;
    for (part_row& p : l.parts) {
        if (p.held <= 0)
            continue;
        p.content = probe_part(fd, p.e.start, p.held);
        if (p.content.filter_refused && !said) {
            std::fprintf(stderr,
                         "warning: no system-call filter for the probe here (%s): probing with limits only\n",
                         std::strerror(p.content.filter_refused));
            said = true;
        }
    }
}

// Options come before the image, "--" ends them; returns whether --json was
// given, and only when one image follows.
bool parse_options(int argc, char** argv)
{
    static const option longs[] = {{"json", no_argument, nullptr, 'j'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    opterr = 0;
    bool as_json = false;
    for (int c; (c = getopt_long(argc, argv, "+", longs, nullptr)) != -1;) {
        if (c == 'j') {
            as_json = true;
        } else if (c == 'h') {
            print(std::string(usage) +
                  "Lists the partitions of a firmware image (any image of the format tarnifex takes\n"
                  "apart), what each one holds, and what is wrong with the image, without writing\n"
                  "anything.\n\n"
                  "  --json     one JSON document on standard output\n"
                  "  --help     this text\n"
                  "  --version  the version\n\n"
                  "Exit status: 0 sound, 1 listed with problems, 2 no header to list, 3 listing\n"
                  "not written, 64 usage.\n");
            finish(0);
        } else if (c == 'V') {
            print("tarnifex-list " TARNIFEX_VERSION "\n");
            finish(0);
        } else {
            bad_usage();
        }
    }
    if (argc - optind != 1)
        bad_usage();
    return as_json;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    const bool as_json = parse_options(argc, argv);
    const std::string path = argv[optind];

    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        no_header(path, as_json, report("open"));
    image_header h;
    if (!load_header(fd, h))
        no_header(path, as_json, report("read"));
    if (!has_magic(h) || part_count(h) > table_capacity)
        no_header(path, as_json, "file format error");

    listing l = list_image(path, h, image_length(fd));
    probe_all(fd, l);
    const std::vector<std::string> problems = problems_of(l);
    if (as_json)
        print_json(json_of(l, problems));
    else
        print_table(l, problems);
    finish(problems.empty() ? status_sound : status_problems);
}
