// diff.cpp - tarnifex-diff: what differs between two images, partition by partition and layer by layer
#include "cli.h"
#include "compare.h"
#include "human.h"
#include "image.h"
#include "io.h"
#include "partition.h"
#include "printable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using json = nlohmann::ordered_json;

struct options {
    bool as_json = false;
    bool quiet = false;
    /// --bytes: exact byte counts rather than 6K or 1.5G.
    bool exact = false;
};

const cli_command command = {
    "tarnifex-diff",
    {"A B"},
    {bytes_option,
     {'q', "quiet", nullptr,
      "nothing on standard output and no problem of an image on\n"
      "standard error: the exit status alone, as cmp -s"},
     {0, "json", nullptr, "one JSON document on standard output"}},
    2,
    2,
    "Says what differs between two firmware images: the header's two words and\n"
    "partition count, then each pair of partitions by number, same, changed,\n"
    "resized, added or removed, with the bytes that differ, in how many ranges, and\n"
    "the first and last offset; where both partitions of a pair that differs hold a\n"
    "layer (an Android sparse image's expanded bytes, a boot image's parts, a\n"
    "ramdisk's files), each layer the same way. The text shows what differs alone.\n",
    "Exit status: 0 no difference, 1 differences, 2 trouble (an image missing,\n"
    "unreadable or no image at all, a read that failed, an output not written),\n"
    "64 usage, or standard output one of the images.",
    "",
    status_trouble,
};

// The text's width: lines past it are broken at spaces.
constexpr std::size_t text_width = 80;

options opts;
// The first failed write of the output, kept for the end.
int write_error = 0;

void print(const std::string& s)
{
    if (!write_error && !write_full(STDOUT_FILENO, s.data(), s.size()))
        write_error = errno;
}

json or_null(std::int64_t n) { return n < 0 ? json(nullptr) : json(n); }

json image_json(const std::string& path, const std::vector<std::string>& problems)
{
    return {{"image", path}, {"problems", problems}};
}

// The document of a run that could not compare at all: `why` says which
// image is missing or no image.
[[noreturn]] void no_comparison(const std::vector<std::string>& paths, const std::string& why)
{
    if (opts.as_json && !opts.quiet)
        print(json{{"a", image_json(paths[0], {})},
                   {"b", image_json(paths[1], {})},
                   {"same", nullptr},
                   {"header", json::array()},
                   {"outside", json::array()},
                   {"partitions", json::array()},
                   {"trouble", {why}}}
                  .dump(2, ' ', false, json::error_handler_t::replace) +
              "\n");
    fail(command, why, status_trouble);
}

// Opens one image, or ends the run with status 2 where it is missing,
// unreadable or no image, as tarnifex-cat says so.
opened_image open_side(const std::string& path, const std::vector<std::string>& paths)
{
    opened_image img = open_image(path);
    if (img.failed == opened_image::trouble::open)
        no_comparison(paths, img.why);
    refuse_stream(command, img.stream, path + ": standard output is the image itself");
    if (img.failed == opened_image::trouble::header)
        no_comparison(paths, img.why);
    if (img.length < 0)
        no_comparison(paths, path + ": no length: it is a pipe or another stream");
    return img;
}

// The text: sizes as the listing gives them, or exact with --bytes.
std::string amount(std::int64_t n) { return opts.exact ? byte_count(n) : human_size(n); }

std::string counts(const difference& d)
{
    std::string s =
        amount(d.differing) + " in " + std::to_string(d.ranges) + (d.ranges == 1 ? " range" : " ranges");
    if (d.first == d.last)
        return s + ", offset " + std::to_string(d.first);
    return s + ", offsets " + std::to_string(d.first) + " to " + std::to_string(d.last);
}

std::string quoted(const std::string& s) { return "\"" + printable(s) + "\""; }

// What happened to an item, after its name; `paths` name the images.
std::string described(const compared& it, const std::vector<std::string>& paths)
{
    const std::string common = amount(std::min(it.size_a, it.size_b));
    switch (it.state) {
    case outcome::same: return "same";
    case outcome::added: return it.size_b < 0 ? "added" : "added, " + amount(it.size_b);
    case outcome::removed: return it.size_a < 0 ? "removed" : "removed, " + amount(it.size_a);
    case outcome::unreadable:
        return "not compared: unreadable in " + (it.why_a.empty()   ? paths[1]
                                                 : it.why_b.empty() ? paths[0]
                                                                    : paths[0] + " and " + paths[1]);
    case outcome::changed:
    case outcome::resized: break;
    }
    if (it.text)
        return std::string(outcome_name(it.state)) + ", " + quoted(it.text_a) + " -> " + quoted(it.text_b);
    if (it.state == outcome::changed)
        return "changed, " + counts(it.d);
    return "resized " + amount(it.size_a) + " -> " + amount(it.size_b) +
           (it.d.differing > 0 ? "; over the first " + common + ", " + counts(it.d)
                               : ", the first " + common + " same");
}

// Columns are as wide as the characters in them, not the bytes.
std::size_t width(const std::string& s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

// One line of the text, broken at spaces to fit text_width columns, what
// follows a break indented 4 past the line's own indent; a word longer than
// that stands alone.
std::string fitted(const std::string& line, std::size_t indent)
{
    std::string out;
    std::string now(indent, ' ');
    bool first_word = true;
    for (std::size_t from = 0; from <= line.size();) {
        std::size_t space = line.find(' ', from);
        if (space == std::string::npos)
            space = line.size();
        const std::string word = line.substr(from, space - from);
        from = space + 1;
        if (!first_word && width(now) + 1 + width(word) > text_width) {
            out += now + "\n";
            now = std::string(indent + 4, ' ') + word;
            continue;
        }
        now += (first_word ? "" : " ") + word;
        first_word = false;
    }
    return out + now + "\n";
}

// A header field's value on one side, or "none" where that side has no such field.
std::string field_text(bool in, const std::string& value) { return in ? quoted(value) : "none"; }

void print_text(const images_compared& c, const std::vector<std::string>& paths)
{
    std::string out;
    for (const word_change& w : c.header) {
        char line[96];
        if (w.name == "part_count")
            std::snprintf(line, sizeof line, "header: partition count: %u -> %u", w.a, w.b);
        else
            std::snprintf(line, sizeof line, "header: word at offset %s: 0x%08x -> 0x%08x",
                          w.name == "word_8" ? "8" : "12", w.a, w.b);
        out += fitted(line, 0);
    }
    for (const compared& it : c.outside)
        if (it.state != outcome::same)
            out += fitted("bytes " + it.name + ": " + described(it, paths), 0);
    for (const part_compared& p : c.parts) {
        if (p.whole.state == outcome::same)
            continue;
        out += fitted(
            std::to_string(p.number) + " " + printable(p.whole.name) + ": " + described(p.whole, paths), 0);
        for (const field_change& f : p.fields)
            out += fitted(printable(file_name_of(p.whole.name)) + " header, " + printable(f.name) + ": " +
                              field_text(f.in_a, f.a) + " -> " + field_text(f.in_b, f.b),
                          2);
        for (const compared& it : p.layers)
            out += fitted(printable(it.name) + ": " + described(it, paths), 2);
    }
    print(out);
}

// An item's members, after any that come before them in its object.
void add_item(json::object_t& o, const compared& it)
{
    const bool counted = it.counted;
    o.emplace("name", it.name);
    o.emplace("state", outcome_name(it.state));
    o.emplace("size", json{{"a", or_null(it.size_a)}, {"b", or_null(it.size_b)}});
    o.emplace("differing_bytes", counted ? json(it.d.differing) : json(nullptr));
    o.emplace("ranges", counted ? json(it.d.ranges) : json(nullptr));
    o.emplace("first_difference", counted ? or_null(it.d.first) : json(nullptr));
    o.emplace("last_difference", counted ? or_null(it.d.last) : json(nullptr));
    if (it.text) {
        o.emplace("a", it.text_a);
        o.emplace("b", it.text_b);
    }
    if (it.state == outcome::unreadable)
        o.emplace("unreadable", json{{"a", it.why_a.empty() ? json(nullptr) : json(it.why_a)},
                                     {"b", it.why_b.empty() ? json(nullptr) : json(it.why_b)}});
}

json item_json(const compared& it)
{
    json::object_t o;
    add_item(o, it);
    return o;
}

json part_json(const part_compared& p)
{
    json::object_t o;
    o.emplace("number", p.number);
    add_item(o, p.whole);
    json fields = json::array();
    for (const field_change& f : p.fields)
        fields.push_back({{"name", f.name},
                          {"a", f.in_a ? json(f.a) : json(nullptr)},
                          {"b", f.in_b ? json(f.b) : json(nullptr)}});
    o.emplace("header_fields", std::move(fields));
    json layers_of = json::array();
    for (const compared& it : p.layers)
        layers_of.push_back(item_json(it));
    o.emplace("layers", std::move(layers_of));
    return o;
}

void print_json(const images_compared& c, const std::vector<std::string>& paths)
{
    json header = json::array();
    for (const word_change& w : c.header)
        header.push_back({{"name", w.name}, {"a", w.a}, {"b", w.b}});
    json outside = json::array();
    for (const compared& it : c.outside)
        outside.push_back(item_json(it));
    json parts = json::array();
    for (const part_compared& p : c.parts)
        parts.push_back(part_json(p));
    const json doc = {{"a", image_json(paths[0], c.problems_a)},
                      {"b", image_json(paths[1], c.problems_b)},
                      {"same", c.trouble.empty() ? json(!differs(c)) : json(nullptr)},
                      {"header", header},
                      {"outside", outside},
                      {"partitions", parts},
                      {"trouble", c.trouble}};
    // Names that are not UTF-8 get U+FFFD for each byte that doesn't fit,
    // so the document stays valid whatever the images hold.
    print(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// Both images compared and the result written: the exit status.
int compare_and_say(const std::vector<std::string>& paths)
{
    const opened_image a = open_side(paths[0], paths);
    const opened_image b = open_side(paths[1], paths);
    const images_compared c = compare_images(paths[0], a, paths[1], b);
    // An image is compared as far as it holds; its problems are said as the
    // listing says them, unless only the status is asked for.
    if (!opts.quiet) {
        for (const std::string& p : c.problems_a)
            warn(command, paths[0] + ": " + p);
        for (const std::string& p : c.problems_b)
            warn(command, paths[1] + ": " + p);
    }
    for (const std::string& t : c.trouble)
        warn(command, t);
    if (!opts.quiet) {
        if (opts.as_json)
            print_json(c, paths);
        else
            print_text(c, paths);
    }
    if (write_error)
        fail(command, std::string("standard output: ") + std::strerror(write_error), status_trouble);
    if (!c.trouble.empty())
        return status_trouble;
    return differs(c) ? status_differ : status_same;
}

} // namespace

int main(int argc, char** argv)
{
    const bool closed = fill_standard_descriptors();
    const std::vector<std::string> operands =
        read_command_line(argc, argv, command, [](const cli_option& o, const char*) {
            switch (o.letter) {
            case 'b': opts.exact = true; break;
            case 'q': opts.quiet = true; break;
            default: opts.as_json = true; break;
            }
        });
    // An answer written to nowhere would pass for one that was read.
    if (closed && !opts.quiet)
        fail(command, "standard output is closed", status_trouble);
    // Memory running out, the one exception a comparison can meet, is
    // trouble like any other: a line and status 2, not an abort.
    try {
        return compare_and_say(operands);
    } catch (const std::exception& e) {
        fail(command, e.what(), status_trouble);
    }
}
