// diff.cpp - tarnifex-diff: what differs between two images, partition by partition and layer by layer
#include "cli.h"
#include "compare.h"
#include "human.h"
#include "image.h"
#include "io.h"
#include "layer.h"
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
#include <memory>
#include <set>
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
    {{'b', "bytes", nullptr, "sizes in bytes, not in human units (6K, 1.5G)"},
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

// The places a sparse table keeps to start reading from, as tarnifex-cat
// keeps them: memory bounded whatever the table.
constexpr std::size_t table_marks = 1024;
// A text layer (a command line) is shown up to this much; its bytes are
// compared whole all the same.
constexpr std::int64_t text_shown = 64 << 10;
// The text's width: lines past it are broken at spaces.
constexpr std::size_t text_width = 80;

// One image as the run found it, and its problems as the listing names them.
struct side {
    std::string path;
    opened_image img;
    std::vector<std::string> problems;
};

// One thing compared on both sides: a partition, a layer of one, a file of
// an archive, the bytes outside the partitions. A size of -1: that side has
// none, or none could be read.
struct item {
    std::string name;
    std::string state;
    std::int64_t size_a = -1;
    std::int64_t size_b = -1;
    difference d;
    /// Compared byte for byte, so that the counts mean something.
    bool counted = false;
    bool text = false;
    std::string text_a, text_b;
    /// Why a side could not be read, where it could not.
    std::string why_a, why_b;
};

item named(const std::string& name, const std::string& state = "")
{
    item it;
    it.name = name;
    it.state = state;
    return it;
}

// A field of a header that differs; `in_a` or `in_b` false where that side
// has no such field.
struct field {
    std::string name;
    std::string a, b;
    bool in_a = true;
    bool in_b = true;
};

// The image header's fields, which are numbers.
struct word {
    std::string name;
    std::uint32_t a, b;
};

struct part_diff {
    std::uint32_t number;
    item whole;
    std::vector<field> fields;
    std::vector<item> layers;
};

struct comparison {
    std::vector<word> header;
    std::vector<item> outside;
    std::vector<part_diff> parts;
    std::vector<std::string> trouble;
};

options opts;
// The first failed write of the output, kept for the end.
int write_error = 0;

void print(const std::string& s)
{
    if (!write_error && !write_full(STDOUT_FILENO, s.data(), s.size()))
        write_error = errno;
}

// A problem of an image: kept for the JSON, said on standard error.
void problem(side& s, const std::string& text)
{
    s.problems.push_back(text);
    if (!opts.quiet)
        warn(command, s.path + ": " + text);
}

// Trouble: the comparison can't say what it was asked, and ends with 2.
void trouble(comparison& c, const std::string& text)
{
    c.trouble.push_back(text);
    warn(command, text);
}

json or_null(std::int64_t n) { return n < 0 ? json(nullptr) : json(n); }

json image_json(const side& s) { return {{"image", s.path}, {"problems", s.problems}}; }

// The document of a run that could not compare at all: `why` says which
// image is missing or no image.
[[noreturn]] void no_comparison(const side& a, const side& b, const std::string& why, int status)
{
    if (opts.as_json && !opts.quiet)
        print(json{{"a", image_json(a)},
                   {"b", image_json(b)},
                   {"same", nullptr},
                   {"header", json::array()},
                   {"outside", json::array()},
                   {"partitions", json::array()},
                   {"trouble", {why}}}
                  .dump(2, ' ', false, json::error_handler_t::replace) +
              "\n");
    fail(command, why, status);
}

// Opens one image, or ends the run with status 2 where it is missing,
// unreadable or no image, as tarnifex-cat says so.
void open_side(side& s, const side& a, const side& b)
{
    s.img = open_image(s.path);
    if (s.img.failed == opened_image::trouble::open)
        no_comparison(a, b, s.img.why, status_trouble);
    refuse_stream(command, s.img.stream, s.path + ": standard output is the image itself");
    if (s.img.failed == opened_image::trouble::header)
        no_comparison(a, b, s.img.why, status_trouble);
    if (s.img.length < 0)
        no_comparison(a, b, s.path + ": no length: it is a pipe or another stream", status_trouble);
}

std::string state_of(const item& it)
{
    if (it.size_a != it.size_b)
        return "resized";
    return it.d.bytes > 0 ? "changed" : "same";
}

// Where the comparison could not read a side: trouble, naming that image
// and what was read.
void settle(item& it, const std::string& what, const side& a, const side& b, comparison& c)
{
    if (it.d.failed == difference::failure::none) {
        it.counted = true;
        it.state = state_of(it);
        return;
    }
    const bool on_a = it.d.failed == difference::failure::a;
    const std::string why = std::strerror(it.d.err);
    (on_a ? it.why_a : it.why_b) = why;
    it.state = "unreadable";
    trouble(c, (on_a ? a.path : b.path) + ": " + what + ": " + why);
}

// What a text layer says, up to text_shown bytes of it.
std::string text_of(const view& v)
{
    std::string s(static_cast<std::size_t>(std::clamp<std::int64_t>(v.size(), 0, text_shown)), '\0');
    const std::int64_t got = v.read(s.data(), static_cast<std::int64_t>(s.size()), 0);
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
}

// The header fields of two partitions that differ, A's order first.
std::vector<field> field_changes(const std::vector<std::pair<std::string, std::string>>& a,
                                 const std::vector<std::pair<std::string, std::string>>& b)
{
    std::vector<field> out;
    const auto find = [](const std::vector<std::pair<std::string, std::string>>& in,
                         const std::string& name) {
        return std::find_if(in.begin(), in.end(), [&](const auto& f) { return f.first == name; });
    };
    for (const auto& [name, value] : a) {
        const auto other = find(b, name);
        if (other == b.end())
            out.push_back({name, value, "", true, false});
        else if (other->second != value)
            out.push_back({name, value, other->second, true, true});
    }
    for (const auto& [name, value] : b)
        if (find(a, name) == a.end())
            out.push_back({name, "", value, false, true});
    return out;
}

// Partition i of both images, as the layers read it.
struct pair_of_parts {
    std::uint32_t i;
    part_bytes pa, pb;
    std::string name_a, name_b;
};

// A layer (or a file of one, `inside`) that both partitions have, compared.
item compare_layer(const layer& l, const std::string& inside, const std::string& name,
                   const pair_of_parts& pp, side& a, side& b, comparison& c)
{
    item it = named(name);
    it.text = l.text;
    std::string why_a;
    std::string why_b;
    const std::unique_ptr<view> va = l.open(pp.pa, inside, table_marks, why_a);
    const std::unique_ptr<view> vb = l.open(pp.pb, inside, table_marks, why_b);
    if (!va || !vb) {
        it.state = "unreadable";
        if (!va) {
            it.why_a = unreadable_layer(l, pp.i, pp.name_a, why_a);
            problem(a, it.why_a);
        }
        if (!vb) {
            it.why_b = unreadable_layer(l, pp.i, pp.name_b, why_b);
            problem(b, it.why_b);
        }
        return it;
    }
    it.size_a = va->size();
    it.size_b = vb->size();
    it.d = compare_views(*va, *vb);
    settle(it, name, a, b, c);
    if (l.text) {
        it.text_a = text_of(*va);
        it.text_b = text_of(*vb);
    }
    return it;
}

// A layer (or a file) that one partition alone has: added or removed, with
// its size where its view can be had.
item one_sided(const layer& l, const std::string& inside, const std::string& name, const pair_of_parts& pp,
               bool in_a, side& s)
{
    item it = named(name, in_a ? "removed" : "added");
    std::string why;
    const std::unique_ptr<view> v = l.open(in_a ? pp.pa : pp.pb, inside, table_marks, why);
    if (!v)
        problem(s, unreadable_layer(l, pp.i, in_a ? pp.name_a : pp.name_b, why));
    else
        (in_a ? it.size_a : it.size_b) = v->size();
    return it;
}

// The files of an archive layer, path by path: those that differ, are added
// or removed, as "boot.img.ramdisk/init.rc".
void compare_files(const layer& l, const pair_of_parts& pp, side& a, side& b, comparison& c, part_diff& r)
{
    const std::string base = layer_name(l, pp.name_a);
    std::string why_a;
    std::string why_b;
    const std::vector<std::string> paths_a = l.paths(pp.pa, why_a);
    const std::vector<std::string> paths_b = l.paths(pp.pb, why_b);
    if (!why_a.empty() || !why_b.empty()) {
        item it = named(base, "unreadable");
        if (!why_a.empty()) {
            it.why_a = unreadable_layer(l, pp.i, pp.name_a, why_a);
            problem(a, it.why_a);
        }
        if (!why_b.empty()) {
            it.why_b = unreadable_layer(l, pp.i, pp.name_b, why_b);
            problem(b, it.why_b);
        }
        r.layers.push_back(it);
        return;
    }
    const std::set<std::string> in_a(paths_a.begin(), paths_a.end());
    const std::set<std::string> in_b(paths_b.begin(), paths_b.end());
    for (const std::string& path : paths_a) {
        if (!in_b.count(path)) {
            r.layers.push_back(one_sided(l, path, base + path, pp, true, a));
            continue;
        }
        item it = compare_layer(l, path, base + path, pp, a, b, c);
        if (it.state != "same")
            r.layers.push_back(std::move(it));
    }
    for (const std::string& path : paths_b)
        if (!in_a.count(path))
            r.layers.push_back(one_sided(l, path, base + path, pp, false, b));
}

// Every layer of a pair of partitions that differ, in the table's order;
// a layer one of them lacks is added or removed.
void compare_layers(const pair_of_parts& pp, side& a, side& b, comparison& c, part_diff& r)
{
    for (const layer& l : layers()) {
        const bool in_a = l.has(pp.pa);
        const bool in_b = l.has(pp.pb);
        if (!in_a && !in_b)
            continue;
        const std::string name = layer_name(l, pp.name_a);
        if (!in_a || !in_b)
            r.layers.push_back(one_sided(l, "", name, pp, in_a, in_a ? a : b));
        else if (l.has_paths)
            compare_files(l, pp, a, b, c, r);
        else
            r.layers.push_back(compare_layer(l, "", name, pp, a, b, c));
    }
}

// Partition i, in one image or both: its bytes, and where they differ its
// header's fields and its layers.
part_diff compare_partition(std::uint32_t i, side& a, side& b, comparison& c)
{
    const std::uint32_t count_a = part_count(a.img.h);
    const std::uint32_t count_b = part_count(b.img.h);
    const bool in_a = i < count_a;
    const bool in_b = i < count_b;
    pair_of_parts pp{i, {a.img.fd, 0, 0}, {b.img.fd, 0, 0}, "", ""};
    if (in_a) {
        pp.pa = bytes_of(a.img.fd, a.img.h, i, a.img.length);
        pp.name_a = output_name(a.path.c_str(), count_a, i);
    }
    if (in_b) {
        pp.pb = bytes_of(b.img.fd, b.img.h, i, b.img.length);
        pp.name_b = output_name(b.path.c_str(), count_b, i);
    }
    part_diff r{i + 1, named(in_a ? pp.name_a : pp.name_b), {}, {}};
    if (!in_a || !in_b) {
        r.whole.state = in_a ? "removed" : "added";
        (in_a ? r.whole.size_a : r.whole.size_b) = in_a ? pp.pa.held : pp.pb.held;
        return r;
    }
    r.whole.size_a = pp.pa.held;
    r.whole.size_b = pp.pb.held;
    r.whole.d = compare_parts(pp.pa, pp.pb);
    settle(r.whole, part_title(i, r.whole.name), a, b, c);
    // Layers are made from their partition's bytes alone: the same bytes
    // make the same layers.
    if (r.whole.state == "same" || r.whole.state == "unreadable")
        return r;
    r.fields = field_changes(header_fields(pp.pa), header_fields(pp.pb));
    compare_layers(pp, a, b, c, r);
    return r;
}

// The bytes outside the partitions: between the header and the first, and
// after the last (a signature, padding).
item compare_outside(const std::string& name, extent ea, extent eb, const side& a, const side& b,
                     comparison& c)
{
    const part_bytes pa{a.img.fd, ea.start, std::max<std::int64_t>(ea.size, 0)};
    const part_bytes pb{b.img.fd, eb.start, std::max<std::int64_t>(eb.size, 0)};
    item it = named(name);
    it.size_a = pa.held;
    it.size_b = pb.held;
    it.d = compare_parts(pa, pb);
    settle(it, "the bytes " + name, a, b, c);
    return it;
}

comparison compare_images(side& a, side& b)
{
    comparison c;
    const image_header& ha = a.img.h;
    const image_header& hb = b.img.h;
    for (int k = 0; k < 2; k++)
        if (header_word(ha, k) != header_word(hb, k))
            c.header.push_back({k == 0 ? "word_8" : "word_12", header_word(ha, k), header_word(hb, k)});
    if (part_count(ha) != part_count(hb))
        c.header.push_back({"part_count", part_count(ha), part_count(hb)});
    c.outside.push_back(compare_outside("before the partitions", before_parts(ha, a.img.length),
                                        before_parts(hb, b.img.length), a, b, c));
    c.outside.push_back(compare_outside("after the partitions", after_parts(ha, a.img.length),
                                        after_parts(hb, b.img.length), a, b, c));
    for (std::uint32_t i = 0; i < std::max(part_count(ha), part_count(hb)); i++)
        c.parts.push_back(compare_partition(i, a, b, c));
    return c;
}

bool differs(const comparison& c)
{
    const auto moved = [](const item& it) { return it.state != "same"; };
    return !c.header.empty() || std::any_of(c.outside.begin(), c.outside.end(), moved) ||
           std::any_of(c.parts.begin(), c.parts.end(), [&](const part_diff& p) { return moved(p.whole); });
}

// The text: sizes as the listing gives them, or exact with --bytes.
std::string amount(std::int64_t n) { return opts.exact ? byte_count(n) : human_size(n); }

std::string counts(const difference& d)
{
    std::string s =
        amount(d.bytes) + " in " + std::to_string(d.ranges) + (d.ranges == 1 ? " range" : " ranges");
    if (d.first == d.last)
        return s + ", offset " + std::to_string(d.first);
    return s + ", offsets " + std::to_string(d.first) + " to " + std::to_string(d.last);
}

std::string quoted(const std::string& s) { return "\"" + printable(s) + "\""; }

// What happened to an item, after its name.
std::string described(const item& it, const side& a, const side& b)
{
    if (it.state == "same")
        return "same";
    if (it.state == "added")
        return it.size_b < 0 ? "added" : "added, " + amount(it.size_b);
    if (it.state == "removed")
        return it.size_a < 0 ? "removed" : "removed, " + amount(it.size_a);
    if (it.state == "unreadable")
        return "not compared: unreadable in " + (it.why_a.empty()   ? b.path
                                                 : it.why_b.empty() ? a.path
                                                                    : a.path + " and " + b.path);
    if (it.text)
        return it.state + ", " + quoted(it.text_a) + " -> " + quoted(it.text_b);
    if (it.state == "changed")
        return "changed, " + counts(it.d);
    const std::string common = amount(std::min(it.size_a, it.size_b));
    return "resized " + amount(it.size_a) + " -> " + amount(it.size_b) +
           (it.d.bytes > 0 ? "; over the first " + common + ", " + counts(it.d)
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

void print_text(const comparison& c, const side& a, const side& b)
{
    std::string out;
    for (const word& w : c.header) {
        char line[96];
        if (w.name == "part_count")
            std::snprintf(line, sizeof line, "header: partition count: %u -> %u", w.a, w.b);
        else
            std::snprintf(line, sizeof line, "header: word at offset %s: 0x%08x -> 0x%08x",
                          w.name == "word_8" ? "8" : "12", w.a, w.b);
        out += fitted(line, 0);
    }
    for (const item& it : c.outside)
        if (it.state != "same")
            out += fitted("bytes " + it.name + ": " + described(it, a, b), 0);
    for (const part_diff& p : c.parts) {
        if (p.whole.state == "same")
            continue;
        out += fitted(
            std::to_string(p.number) + " " + printable(p.whole.name) + ": " + described(p.whole, a, b), 0);
        for (const field& f : p.fields)
            out += fitted(printable(file_name_of(p.whole.name)) + " header, " + printable(f.name) + ": " +
                              field_text(f.in_a, f.a) + " -> " + field_text(f.in_b, f.b),
                          2);
        for (const item& it : p.layers)
            out += fitted(printable(it.name) + ": " + described(it, a, b), 2);
    }
    print(out);
}

// An item's members, after any that come before them in its object.
void add_item(json::object_t& o, const item& it)
{
    const bool counted = it.counted;
    o.emplace("name", it.name);
    o.emplace("state", it.state);
    o.emplace("size", json{{"a", or_null(it.size_a)}, {"b", or_null(it.size_b)}});
    o.emplace("differing_bytes", counted ? json(it.d.bytes) : json(nullptr));
    o.emplace("ranges", counted ? json(it.d.ranges) : json(nullptr));
    o.emplace("first_difference", counted ? or_null(it.d.first) : json(nullptr));
    o.emplace("last_difference", counted ? or_null(it.d.last) : json(nullptr));
    if (it.text) {
        o.emplace("a", it.text_a);
        o.emplace("b", it.text_b);
    }
    if (it.state == "unreadable")
        o.emplace("unreadable", json{{"a", it.why_a.empty() ? json(nullptr) : json(it.why_a)},
                                     {"b", it.why_b.empty() ? json(nullptr) : json(it.why_b)}});
}

json item_json(const item& it)
{
    json::object_t o;
    add_item(o, it);
    return o;
}

json part_json(const part_diff& p)
{
    json::object_t o;
    o.emplace("number", p.number);
    add_item(o, p.whole);
    json fields = json::array();
    for (const field& f : p.fields)
        fields.push_back({{"name", f.name},
                          {"a", f.in_a ? json(f.a) : json(nullptr)},
                          {"b", f.in_b ? json(f.b) : json(nullptr)}});
    o.emplace("header_fields", std::move(fields));
    json layers_of = json::array();
    for (const item& it : p.layers)
        layers_of.push_back(item_json(it));
    o.emplace("layers", std::move(layers_of));
    return o;
}

void print_json(const comparison& c, const side& a, const side& b)
{
    json header = json::array();
    for (const word& w : c.header)
        header.push_back({{"name", w.name}, {"a", w.a}, {"b", w.b}});
    json outside = json::array();
    for (const item& it : c.outside)
        outside.push_back(item_json(it));
    json parts = json::array();
    for (const part_diff& p : c.parts)
        parts.push_back(part_json(p));
    const json doc = {{"a", image_json(a)},
                      {"b", image_json(b)},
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
int compare_and_say(const std::vector<std::string>& operands)
{
    side a{operands[0], {}, {}};
    side b{operands[1], {}, {}};
    open_side(a, a, b);
    open_side(b, a, b);
    // Named as the listing names them: an image compared as far as it holds.
    for (side* s : {&a, &b})
        for (const std::string& p : image_problems(s->img.h, s->img.length, s->path.c_str()))
            problem(*s, p);

    const comparison c = compare_images(a, b);
    if (!opts.quiet) {
        if (opts.as_json)
            print_json(c, a, b);
        else
            print_text(c, a, b);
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
