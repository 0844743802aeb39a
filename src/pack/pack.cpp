// pack.cpp - tarnifex-pack: put an image back together from its partitions
#include "cli.h"
#include "copy.h"
#include "boot_image.h"
#include "fatal.h"
#include "image.h"
#include "io.h"
#include "kinds.h"
#include "layer.h"
#include "new_file.h"
#include "partition.h"
#include "printable.h"
#include "progress.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that takes the place of a layer of the original's partition
// (NAME.raw=FILE), or of a file in one (NAME.ramdisk/PATH=FILE): the name as
// given, FILE opened, and the layer as the original holds it (none for a file
// of an archive, which may be new).
struct layer_use {
    part_name n;
    std::string arg;
    std::string file;
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t length = -1;
    std::shared_ptr<const view> was;
};

// Bytes that go into the image as one piece: a part whole, or a range of the
// original, with their size known before any is read; or a partition of
// the original written again with files in the place of its layers: a boot
// image rebuilt before the image is written (then its scratch file is the
// input), a sparse image as it is written, its size known only then.
struct input {
    /// The file, as messages name it.
    std::string file;
    int fd = -1;
    std::int64_t from = 0;
    /// The bytes read: for NAME.raw=FILE, FILE's.
    std::int64_t size = 0;
    /// The file's length when the run began, checked again once its bytes are
    /// copied; -1 for a block device, whose length can't change.
    std::int64_t length = -1;
    /// The descriptor is this input's alone, closed once it is copied.
    bool own_fd = false;
    /// What its progress line calls it, and says after its size.
    std::string label, note;
    /// NAME=FILE as given, for a replacement.
    std::string arg;
    /// The original's partition, and the files that take its layers' place.
    part_bytes part{};
    std::vector<layer_use> uses;
    /// Written while the image is: a sparse image from its expanded FILE.
    bool as_written = false;
};

// The image's pieces in the order they are written: the bytes before the
// first partition, the partitions, and the bytes the original holds after
// its partitions.
struct plan {
    input lead;
    std::vector<input> parts;
    input trailer;
};

struct command_line {
    const char* like = nullptr;
    bool force = false;
    std::string output;
    /// The arguments after OUTPUT, until they are told apart.
    std::vector<std::string> operands;
    std::vector<std::string> parts;
    /// NAME=FILE: partitions of the original replaced.
    std::vector<std::pair<std::string, std::string>> replaced;
};

// The original of --like, as the run found it.
struct original {
    int fd = -1;
    image_header h = blank_header();
    off_t length = 0;
};

[[noreturn]] void bad_usage(const std::string& why = "");
[[noreturn]] void refuse(const std::string& why);

// Progress lines appended to a file it reads would change what it packs.
void refuse_stream_into(int fd, const std::string& file);

[[noreturn]] void changed_size(const std::string& name)
{
    die(("read: " + printable(name) + ": changed size while being read\n").c_str());
}

// The table takes each part's size before its bytes are read: a file whose
// size falls short of what it holds would go in cut short, or empty, with
// status 0. Refused before anything is written, with the way round it.
void refuse_unstated_size(int fd, const std::string& name, off_t size)
{
    if (const char* fs = sizeless_file_system(fd))
        die(("open: " + printable(name) + ": a file of " + fs +
             ", whose size the system can't state: copy it to a file first\n")
                .c_str());
    // A byte where the file ends by its size: it holds more than that.
    char past_end;
    if (pread(fd, &past_end, 1, size) == 1)
        die(("open: " + printable(name) + ": holds more than the " + std::to_string(size) +
             (size == 1 ? " byte" : " bytes") + " its size says: copy it to a file first\n")
                .c_str());
}

input open_part(const std::string& name)
{
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        die_errno("open", name);
    if (S_ISREG(st.st_mode))
        refuse_unstated_size(fd, name, st.st_size);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        const off_t length = S_ISREG(st.st_mode) ? st.st_size : lseek(fd, 0, SEEK_END);
        if (length < 0 || fcntl(fd, F_SETFL, 0) != 0)
            die_errno("open", name);
        input in;
        in.file = name;
        in.fd = fd;
        in.size = length;
        in.length = S_ISREG(st.st_mode) ? length : -1;
        in.own_fd = true;
        in.label = name;
        return in;
    }
    // A folder has no bytes of its own; a pipe, a terminal or a character
    // device has no size until it has been read.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    die_errno("open", name);
}

// Appends the input to out, holes kept as holes; the input must hold every
// byte it promised.
void copy_in(const input& in, int out, const std::string& out_name, progress* shown = nullptr)
{
    const copy_result r = copy_range(in.fd, in.from, out, in.size, true, shown);
    errno = r.err;
    if (r.failed == copy_result::failure::read)
        die_errno("read", in.file);
    if (r.failed == copy_result::failure::write)
        die_errno("write", out_name);
    if (r.failed == copy_result::failure::no_buffer)
        die("buffer allocate error\n");
    struct stat st;
    if (r.copied < in.size || (in.length >= 0 && (fstat(in.fd, &st) != 0 || st.st_size != in.length)))
        changed_size(in.file);
}

// What OUTPUT is, where it exists and a file can't take its place: writing
// the image onto a device is a job for dd, after packing to a file; a file
// renamed over its node would leave the device as it was.
const char* not_a_file(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return nullptr;
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    return S_ISFIFO(st.st_mode) ? "a named pipe" : "a socket";
}

// An existing OUTPUT is replaced only where it is an image already (the
// in-place repack, the rebuild of an earlier output) or empty: anything else
// is more likely a part given for OUTPUT by mistake. A folder is left for
// the new file's own refusal.
void refuse_non_image(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return;
    image_header h{};
    bool replaceable = false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        replaceable = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ||
                      (pread(fd, h.raw, 4, 0) == 4 && has_magic(h));
        close(fd);
    }
    if (!replaceable)
        die(("creat: " + printable(path) + ": exists and is not an image; -f (--force) replaces it\n")
                .c_str());
}

// "NAME=FILE": an "=" with no "/" before it, as no partition's name has one,
// or a NAME that names a partition of the original, or a layer of one, with
// its folder (dl/fw.bin.3=new). A part whose path holds an "=" is given with
// its folder: ./a=b.
bool is_replacement(const std::string& arg, const command_line& c, const original& o)
{
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    return arg.find('/') > eq || (c.like && parse_part_name(arg.substr(0, eq), c.like, part_count(o.h)));
}

const cli_command command = {
    "tarnifex-pack",
    {"OUTPUT [PART...]", "OUTPUT NAME=FILE..."},
    {{'f', "force", nullptr,
      "replace OUTPUT even if it is not an image, and pack what\n"
      "looks like a mistake (parts out of their standard order, a\n"
      "file of another kind than its partition, an unsound ORIGINAL)"},
     {0, "like", "ORIGINAL",
      "keep ORIGINAL's header words, unused table entries and the\n"
      "bytes outside its partitions; NAME=FILE needs it"}},
    1,
    static_cast<std::size_t>(-1),
    "Puts a firmware image together from its partitions, one file each, in table\n"
    "order. With --like, it keeps what the original image holds outside its\n"
    "partitions, and without PARTs takes the files tarnifex ORIGINAL writes; with\n"
    "NAME=FILE it takes every partition from the original but those named, which\n"
    "come from their FILEs. NAME is a partition's number from 1 or its output name\n"
    "(boot.img, fw.bin.3); NAME.raw=FILE takes FILE expanded, and writes it as a\n"
    "sparse image in the style of the original's (system.img.raw=system.raw).\n"
    "OUTPUT appears whole or not at all; the file it replaces is kept as OUTPUT~,\n"
    "or as OUTPUT.~N~ where OUTPUT~ is an input, which is never replaced.\n"
    "Where standard error is a terminal, a copy that runs long shows its progress.\n",
    "Exit status: 0 packed, 1 failure, OUTPUT untouched, 64 usage, nothing to pack,\n"
    "or a mistake refused.",
    "",
};

void bad_usage(const std::string& why) { usage_error(command, printable(why)); }

// A command that is almost surely a mistake: what looks wrong and how to go
// on, nothing created or changed.
void refuse(const std::string& why) { fail(command, why, status_usage); }

void refuse_stream_into(int fd, const std::string& file)
{
    refuse_stream(command, stream_into(fd), "standard output is " + file + ", which it reads");
}

// Options may come anywhere, as with GNU tools; "--" ends them.
command_line parse(int argc, char** argv)
{
    command_line c;
    const std::vector<std::string> operands =
        read_command_line(argc, argv, command, [&](const cli_option& o, const char* arg) {
            if (o.letter == 'f')
                c.force = true;
            else
                c.like = arg;
        });
    c.output = operands[0];
    // Found only once the image is written, as a rename that fails.
    if (c.output.empty())
        bad_usage("OUTPUT is empty: name the file to write the image to");
    c.operands.assign(operands.begin() + 1, operands.end());
    return c;
}

// OUTPUT given last, as cp takes it: then OUTPUT looks like a replacement.
// No image is meant to be named NAME=FILE (./a=b is a name of that kind), so
// -f packs it no more than without.
void refuse_output_last(const command_line& c, const original& o)
{
    if (!c.like || !is_replacement(c.output, c, o))
        return;
    const bool last = !c.operands.empty() && !is_replacement(c.operands.back(), c, o);
    const std::string output = last ? c.operands.back() : "OUTPUT";
    std::string fixed = std::string("tarnifex-pack") + (c.force ? " -f" : "") + " --like " + c.like + " " +
                        output + " " + c.output;
    for (std::size_t k = 0; k + (last ? 1 : 0) < c.operands.size(); k++)
        fixed += " " + c.operands[k];
    if (last)
        bad_usage(c.output + " looks like a replacement and " + output +
                  " like the OUTPUT: OUTPUT comes first (" + fixed + ")");
    bad_usage(c.output + " looks like a replacement, not an OUTPUT: OUTPUT comes first (" + fixed + ")");
}

// Plain PARTs and NAME=FILE told apart, once the original's partitions are
// known.
void sort_operands(command_line& c, const original& o)
{
    refuse_output_last(c, o);
    for (const std::string& arg : c.operands) {
        if (!is_replacement(arg, c, o)) {
            c.parts.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        if (eq == 0 || eq + 1 == arg.size())
            bad_usage(arg + ": NAME=FILE needs both a NAME and a FILE");
        c.replaced.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    if (!c.replaced.empty() && !c.parts.empty() && c.like) {
        const std::string& part = c.parts[0];
        const auto i = find_part(part.substr(part.rfind('/') + 1), c.like, part_count(o.h));
        const std::string name = i ? output_name(c.like, part_count(o.h), *i) : "N";
        bad_usage(part + " is a plain PART among NAME=FILE replacements: name its partition too, as " +
                  name.substr(name.rfind('/') + 1) + "=" + part);
    }
    if (!c.replaced.empty() && !c.parts.empty())
        bad_usage("plain PARTs and NAME=FILE can't be mixed; write a part whose name holds \"=\" as ./" +
                  c.replaced[0].first + "=" + c.replaced[0].second);
    if (!c.replaced.empty() && !c.like)
        bad_usage("NAME=FILE replaces a partition of an original: give it with --like ORIGINAL");
    // An empty image is hardly ever what was meant.
    if (c.parts.empty() && !c.like)
        bad_usage("nothing to pack: give the PARTs, or --like ORIGINAL");
}

// The original, checked as the listing checks it: without a header, 4 GiB
// or more, or without a length, it ends the run; not sound, it is refused
// unless forced, and then each of its problems is a warning.
original open_original(const command_line& c)
{
    const opened_image img = open_image(c.like);
    if (img.failed == opened_image::trouble::open) {
        errno = img.err;
        die_errno("open", c.like);
    }
    refuse_stream(command, img.stream, "standard output is " + std::string(c.like) + ", which it reads");
    if (img.failed == opened_image::trouble::header)
        fail(command, img.why, status_failed);
    original o{img.fd, img.h, img.length};
    // Bytes after the partitions (a signature, padding) are a problem like
    // the others, refused unless forced and then kept; an image too large
    // for its header's sizes, or without a length, has no layout to go by.
    const size_fit fit = fit_of(o.h, o.length);
    if (fit == size_fit::too_large || fit == size_fit::no_length)
        fail(command, std::string(c.like) + ": " + size_problem(o.h, o.length), status_failed);
    return o;
}

std::int64_t bytes_after_parts(const original& o) { return after_parts(o.h, o.length).size; }

// An original that is not sound gives an image that is not either, but
// would list as if it were: refused, or with -f each problem a warning.
void refuse_unsound(const command_line& c, const original& o)
{
    const std::vector<std::string> problems = image_problems(o.h, o.length, c.like);
    if (!problems.empty() && !c.force) {
        std::string all = "tarnifex-pack: " + printable(c.like) +
                          " is not sound, so the image packed from it would not be:\n";
        for (const std::string& p : problems)
            all += "  " + printable(p) + "\n";
        std::fputs((all + "-f (--force) packs it from what it holds\n").c_str(), stderr);
        std::exit(status_usage);
    }
    for (const std::string& p : problems)
        warn(command, std::string(c.like) + ": warning: " + p);
    const std::int64_t after = bytes_after_parts(o);
    if (after > 0)
        warn(command, std::string(c.like) + ": warning: the " + byte_count(after) +
                          " after its partitions stay as they are, after the new ones: a signature among "
                          "them over the old contents won't match changed contents");
}

// Parts with standard names stand in their slots of the standard layout,
// once each, and all seven of them.
void refuse_standard_names_out_of_place(const std::vector<std::string>& parts)
{
    const auto slot_of = [&](std::size_t k) {
        return standard_slot(parts[k].substr(parts[k].rfind('/') + 1));
    };
    std::string order;
    for (std::uint32_t i = 0; i < standard_count; i++)
        order += (i ? " " : "") + output_name(nullptr, standard_count, i);
    std::vector<std::size_t> given_at(standard_count, 0);
    for (std::size_t k = 0; k < parts.size(); k++) {
        const auto slot = slot_of(k);
        if (slot && given_at[*slot])
            refuse("parts " + std::to_string(given_at[*slot]) + " and " + std::to_string(k + 1) +
                   " are both " + output_name(nullptr, standard_count, *slot) +
                   ": the standard layout has one of each; -f (--force) packs them as given");
        if (slot)
            given_at[*slot] = k + 1;
    }
    const auto given = static_cast<std::size_t>(
        std::count_if(given_at.begin(), given_at.end(), [](std::size_t k) { return k > 0; }));
    if (given > 0 && parts.size() != standard_count) {
        std::string missing;
        for (std::uint32_t i = 0; i < standard_count; i++)
            missing += given_at[i] ? "" : " " + output_name(nullptr, standard_count, i);
        refuse("the parts have standard names, but there are " + std::to_string(parts.size()) +
               ", not 7: without" + missing + " the image is numbered, not the standard layout (" + order +
               "); -f (--force) packs them as given");
    }
    for (std::size_t k = 0; given > 0 && k < parts.size(); k++)
        if (const auto slot = slot_of(k); slot && *slot != k)
            refuse(parts[k] + " is part " + std::to_string(k + 1) + ", but " +
                   output_name(nullptr, standard_count, *slot) + " is partition " +
                   std::to_string(*slot + 1) + " of the standard layout: give the parts in its order (" +
                   order + "); -f (--force) packs them as given");
}

// What looks like a mistake, which -f packs all the same: an unsound
// original; a different number of parts than the original has (a
// replacement meant, most likely); standard names out of place.
void refuse_mistakes(const command_line& c, const original& o)
{
    if (c.like)
        refuse_unsound(c, o);
    if (c.force)
        return;
    const auto count = static_cast<std::size_t>(part_count(o.h));
    if (c.like && !c.parts.empty() && c.parts.size() != count)
        refuse(std::string(c.like) + " has " + std::to_string(count) + " partitions, but " +
               std::to_string(c.parts.size()) + (c.parts.size() == 1 ? " part is" : " parts are") +
               " given: to replace some of its partitions, name each as NAME=FILE (boot.img=FILE); -f "
               "(--force) packs the parts as given");
    refuse_standard_names_out_of_place(c.parts);
}

// NAME.raw=FILE: FILE takes the place of a layer of the partition (its
// expanded form, a boot image's kernel, a file in its ramdisk), which it
// must have and which must be read: the partition is written again from it
// in the original's style. Refused otherwise, in tarnifex-cat's words.
layer_use layer_replacement(const command_line& c, const original& o, const part_name& n,
                            const std::string& name, const std::string& file)
{
    const std::string out_name = output_name(c.like, part_count(o.h), n.index);
    const part_bytes part = bytes_of(o.fd, o.h, n.index, o.length);
    if (!n.of->has(part))
        bad_usage(no_such_layer(*n.of, part, name, c.like, out_name));
    layer_use use{n, name + "=" + file, file, -1, 0, -1, nullptr};
    std::string why;
    if (n.of->has_paths) {
        // The file may be new: the archive it goes into must be read.
        n.of->paths(part, why);
        if (!why.empty())
            bad_usage(unreadable_layer(*n.of, n.index, out_name, why, n.inside));
    } else {
        use.was = n.of->open(part, n.inside, 1024, why);
        if (!use.was)
            bad_usage(unreadable_layer(*n.of, n.index, out_name, why));
    }
    const input in = open_part(file);
    use.fd = in.fd;
    use.size = in.size;
    use.length = in.length;
    return use;
}

// The inputs of the replacement form: each partition of the original,
// exactly the bytes tarnifex would write for it, unless NAME=FILE names it
// whole, or names layers of it (several of one partition, each once).
std::vector<input> replace_parts(const command_line& c, const original& o)
{
    const std::uint32_t count = part_count(o.h);
    std::vector<const std::pair<std::string, std::string>*> whole(count, nullptr);
    std::vector<std::vector<std::pair<part_name, const std::pair<std::string, std::string>*>>> layered(count);
    for (const auto& r : c.replaced) {
        const auto n = parse_part_name(r.first, c.like, count);
        if (!n)
            bad_usage(missing_part(r.first, c.like, count));
        auto& uses = layered[n->index];
        // A part named twice, or named whole and by a layer, or a ramdisk
        // named whole and by its files: which one goes in is no guess.
        const bool twice = whole[n->index] || (!n->of && !uses.empty()) ||
                           std::any_of(uses.begin(), uses.end(), [&](const auto& u) {
                               const std::string a = u.first.of->suffix;
                               const std::string b = n->of->suffix;
                               return (a == b && u.first.inside == n->inside) ||
                                      (a.rfind(b, 0) == 0 && a != b) || (b.rfind(a, 0) == 0 && a != b);
                           });
        if (twice)
            bad_usage(part_title(n->index, output_name(c.like, count, n->index)) + " is named twice");
        if (n->of)
            uses.emplace_back(*n, &r);
        else
            whole[n->index] = &r;
    }
    std::vector<input> inputs;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::string name = output_name(c.like, count, i);
        if (whole[i]) {
            const auto& [part, file] = *whole[i];
            inputs.push_back(open_part(file));
            inputs.back().label = name;
            inputs.back().note = " from " + printable(file);
            inputs.back().arg = part + "=" + file;
            continue;
        }
        input in;
        in.file = c.like;
        in.fd = o.fd;
        in.part = bytes_of(o.fd, o.h, i, o.length);
        in.from = in.part.start;
        in.size = in.part.held;
        in.length = o.length;
        in.label = name;
        for (const auto& [n, r] : layered[i])
            in.uses.push_back(layer_replacement(c, o, n, r->first, r->second));
        // A sparse image is written as the image is, from its one FILE.
        if (!in.uses.empty() && !in.uses[0].n.of->first) {
            const layer_use& use = in.uses[0];
            in.as_written = true;
            in.file = use.file;
            in.fd = use.fd;
            in.from = 0;
            in.size = use.size;
            in.length = use.length;
            in.own_fd = true;
            in.label = layer_name(*use.n.of, name);
            in.note = " from " + printable(use.file);
            in.arg = use.arg;
        } else if (!in.uses.empty()) {
            in.note = " from";
            for (std::size_t k = 0; k < in.uses.size(); k++)
                in.note += (k ? ", " : " ") + printable(in.uses[k].arg);
        }
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// What the original's partition i holds, by its leading bytes; or its layer
// that a file takes the place of.
content_kind held_kind(const original& o, std::uint32_t i, const layer_use* use)
{
    if (!use || !use->was) {
        const extent e = part_extent(o.h, i);
        return identify_at(o.fd, e.start, bytes_in_file(e, o.length));
    }
    std::vector<unsigned char> head(kind_bytes);
    const std::int64_t got =
        use->was->read(reinterpret_cast<char*>(head.data()), static_cast<std::int64_t>(head.size()), 0);
    return got > 0 ? identify(head.data(), static_cast<std::size_t>(got)) : content_kind{};
}

// Why a replacement (`arg`, of `file`), which holds kind k, looks like the
// wrong file: of another kind than its partition, or where that is unknown,
// than the slot of the standard layout takes; the partition's own kind
// where a layer of it is named. Empty where it fits.
std::string misfit_replacement(const command_line& c, const original& o, const std::string& arg,
                               const std::string& file, std::uint32_t i, const layer_use* use,
                               const content_kind& k)
{
    const std::uint32_t count = part_count(o.h);
    const std::string name = file_name_of(output_name(c.like, count, i));
    const std::string shown = use ? layer_name(*use->n.of, name) : name;
    const std::string holds = arg + ": " + file + " holds " + k.name;
    const content_kind was = held_kind(o, i, use);
    const content_kind partition = held_kind(o, i, nullptr);
    if (use && k.family == partition.family && was.family != k.family)
        return holds + ", but " + shown + " of " + c.like + " is " + name + use->n.of->of_partition +
               ": to replace " + use->n.of->whole + " itself, give " + name + "=" + file;
    if (was.family != kind_family::unknown)
        return was.family == k.family ? ""
                                      : holds + ", but " + shown + " of " + c.like + " holds " + was.name;
    if (count == standard_count && !belongs_in(k.family, i))
        return holds + ", which belongs in " + home_of(k.family) + ", not " + shown;
    return "";
}

// A whole replacement of a boot image that is none, or can't be whole in
// its own bytes (a bare kernel, a boot image cut short): empty where it is
// one, or the partition holds none.
std::string no_whole_boot_image(const command_line& c, const original& o, const input& in, std::uint32_t i)
{
    if (held_kind(o, i, nullptr).family != kind_family::boot_image)
        return "";
    const std::string name = file_name_of(output_name(c.like, part_count(o.h), i));
    boot_image b;
    if (!read_boot_image(part_bytes{in.fd, 0, in.size}, b))
        return in.arg + ": " + in.file + " holds no Android boot image, but " + name + " of " + c.like +
               " holds one";
    const std::string misfit = boot_misfit(b, in.size);
    return misfit.empty()
               ? ""
               : in.arg + ": " + in.file + " holds an Android boot image that can't be whole: " + misfit;
}

// A part or replacement that looks like the wrong file, or an expanded file
// longer than its partition expands to: refused unless forced. Each input
// is judged by at most kind_bytes of its first bytes, read where they lie.
void refuse_misfits(const command_line& c, const original& o, const std::vector<input>& parts)
{
    if (c.force)
        return;
    const bool standard = parts.size() == standard_count;
    for (std::uint32_t i = 0; i < parts.size(); i++) {
        const input& in = parts[i];
        std::string why;
        for (const layer_use& use : in.uses) {
            // A file of an archive, or a command line, may hold anything.
            if (use.n.of->has_paths || use.n.of->text)
                continue;
            const content_kind k = identify_at(use.fd, 0, use.size);
            if (k.family != kind_family::unknown)
                why = misfit_replacement(c, o, use.arg, use.file, i, &use, k);
            if (why.empty() && use.n.of->sized && use.size > use.was->size())
                why = use.arg + ": " + use.file + " is " + byte_count(use.size) + ", more than the " +
                      byte_count(use.was->size()) + " " +
                      file_name_of(output_name(c.like, part_count(o.h), i)) + " of " + c.like +
                      " expands to, its size on the device";
            if (!why.empty())
                break;
        }
        const bool in_its_slot = standard && file_name_of(in.file) == output_name(nullptr, standard_count, i);
        if (in.uses.empty() && in.own_fd && (!in.arg.empty() || in_its_slot)) {
            const content_kind k = identify_at(in.fd, 0, in.size);
            if (!in.arg.empty() && k.family != kind_family::unknown)
                why = misfit_replacement(c, o, in.arg, in.file, i, nullptr, k);
            else if (const std::string out_of_place =
                         misplaced(k, static_cast<std::uint32_t>(parts.size()), i);
                     !out_of_place.empty())
                why = in.file + " " + out_of_place;
            if (why.empty() && !in.arg.empty())
                why = no_whole_boot_image(c, o, in, i);
        }
        if (!why.empty())
            refuse(why + "; -f (--force) packs it anyway");
    }
}

// The files of one partition's layers, as its rebuild takes them.
std::vector<layer_file> files_of(const input& in)
{
    std::vector<layer_file> files;
    for (const layer_use& use : in.uses)
        files.push_back({use.n.of, use.n.inside, use.fd, use.size, use.file});
    return files;
}

// What a rebuild that failed means, in the packer's words.
[[noreturn]] void rebuild_failed(const rebuilt& r, const command_line& c, const input& in)
{
    errno = r.err;
    switch (r.failed) {
    case rebuilt::failure::none:
    case rebuilt::failure::original:
        if (!r.why.empty())
            fail(command, std::string(c.like) + ": " + r.why, status_failed);
        if (r.err == 0)
            changed_size(c.like);
        die_errno("read", c.like);
    case rebuilt::failure::file:
        if (r.err == 0)
            changed_size(in.file);
        die_errno("read", in.file);
    case rebuilt::failure::out: die_errno("write", c.output);
    case rebuilt::failure::too_large:
        die(("image too large: " + printable(in.file) + " " + r.why + "\n").c_str());
    case rebuilt::failure::refused:
        refuse(in.label + ": " + r.why + (r.forced ? "; -f (--force) packs it anyway" : ""));
    }
    std::exit(status_failed);
}

// Partitions whose layout holds sizes (a boot image) are written again
// before the image, each into a scratch file beside OUTPUT: what can't be
// is refused, and what fits is known, before a byte of the image is written.
void rebuild_first(const command_line& c, std::vector<input>& parts)
{
    for (input& in : parts) {
        if (in.uses.empty() || in.as_written)
            continue;
        const int scratch = scratch_file(c.output);
        if (scratch < 0)
            die_errno("creat", c.output);
        const rebuilt r = in.uses[0].n.of->rebuild(in.part, files_of(in), c.force, scratch, nullptr);
        if (r.failed != rebuilt::failure::none)
            rebuild_failed(r, c, in);
        if (!r.warning.empty())
            warn(command, file_name_of(in.label) + ": warning: " + r.warning);
        in.fd = scratch;
        in.from = 0;
        in.size = in.length = r.size;
        in.own_fd = true;
        in.file = c.output;
    }
}

// The image's pieces: with --like, what the original holds outside its
// partitions stays (the header's words and unused entries, the bytes
// between the header and the first partition, or all of them when it has
// none, and the bytes after its partitions).
plan plan_image(command_line& c, const original& o)
{
    plan p;
    p.lead.from = static_cast<std::int64_t>(header_size);
    if (c.like) {
        const std::uint32_t count = part_count(o.h);
        const extent before = before_parts(o.h, o.length);
        const extent after = after_parts(o.h, o.length);
        p.lead.file = p.trailer.file = c.like;
        p.lead.fd = p.trailer.fd = o.fd;
        p.lead.length = p.trailer.length = o.length;
        p.lead.size = before.size;
        p.trailer.from = after.start;
        p.trailer.size = after.size;
        if (!c.replaced.empty())
            p.parts = replace_parts(c, o);
        else if (c.parts.empty())
            for (std::uint32_t k = 0; k < count; k++)
                c.parts.push_back(output_name(c.like, count, k));
    }
    if (c.parts.size() > table_capacity)
        die(("too many partitions: " + std::to_string(c.parts.size()) + ", the table holds " +
             std::to_string(table_capacity) + "\n")
                .c_str());
    for (const std::string& name : c.parts)
        p.parts.push_back(open_part(name));
    // The files tarnifex ORIGINAL writes are known only now.
    for (const input& in : p.parts)
        if (in.own_fd)
            refuse_stream_into(in.fd, in.file);
    return p;
}

// Lays the partitions out in h from their sizes, and says where the image
// ends: refused where it, with the bytes after, would not fit the format.
std::int64_t lay_out_image(image_header& h, const plan& p, const std::vector<std::int64_t>& sizes)
{
    const std::int64_t total = lay_out(h, p.lead.from + p.lead.size, sizes) + p.trailer.size;
    if (total > max_image_size)
        die(("image too large: " + std::to_string(total) + " bytes; the format's sizes are 32-bit\n")
                .c_str());
    return total;
}

// Whether the file at `name` is one of the run's inputs, by any name of its
// storage: the original, a part or a replacement.
bool is_input(const std::string& name, const original& o, const plan& p)
{
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = o.fd >= 0 && same_storage(fd, o.fd);
    for (const input& in : p.parts)
        found = found || (in.fd >= 0 && same_storage(fd, in.fd));
    close(fd);
    return found;
}

// What is at OUTPUT must be a file it may replace, and where the file there
// is kept, OUTPUT~ must be free for it or a file itself, with a name that
// fits the folder. An OUTPUT~ that is an input (the download, kept there by
// an earlier run, or a replacement the user named so) is never replaced: the
// file is then kept under a numbered name. Returns whether it is to be.
bool check_output(const command_line& c, const original& o, const plan& p)
{
    if (const char* what = not_a_file(c.output))
        die(("creat: " + printable(c.output) + ": " + what +
             ", not a file: tarnifex-pack writes files; pack to a file, then copy that onto the device\n")
                .c_str());
    if (!c.force)
        refuse_non_image(c.output);
    struct stat st;
    if (lstat(c.output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    const std::string backup = c.output + "~";
    const bool taken = lstat(backup.c_str(), &st) == 0;
    if (taken && !S_ISREG(st.st_mode))
        die(("creat: " + printable(backup) + ": exists and is not a file: the file that is " +
             printable(c.output) + " is kept under that name once it is replaced; move it away first\n")
                .c_str());
    const bool numbered = taken && is_input(backup, o, p);
    // A name too long for the folder would fail only at the end, once the
    // whole image is written.
    const std::string kept = kept_name(c.output, numbered);
    if (!name_fits(kept))
        die(("creat: " + printable(c.output) + ": exists, and its name leaves no room for the " +
             printable(kept.substr(c.output.size())) +
             " of the name it is kept under once it is replaced: move it away first\n")
                .c_str());
    return numbered;
}

// The partition that NAME.raw=FILE names, written again from FILE at out's
// position as the image is written: the bytes it takes in the image.
std::int64_t write_layer(const input& in, int out, const command_line& c, progress& shown)
{
    const rebuilt r = in.uses[0].n.of->rebuild(in.part, files_of(in), c.force, out, &shown);
    if (r.failed != rebuilt::failure::none)
        rebuild_failed(r, c, in);
    struct stat st;
    if (in.length >= 0 && (fstat(in.fd, &st) != 0 || st.st_size != in.length))
        changed_size(in.file);
    return r.size;
}

// The image, written after a placeholder for its header: the header comes
// last, laid out from the sizes written, since a partition written as a
// sparse image has its size only then.
void write_image(int out, image_header& h, const plan& p, const command_line& c)
{
    if (!write_full(out, h.raw, header_size))
        die_errno("write", c.output);
    copy_in(p.lead, out, c.output);
    // One line for the whole image, where standard error is a terminal: a
    // partition written as a sparse image counts its expanded bytes.
    // Sparse partitions may each claim up to 2^63 bytes: the sum saturates.
    std::int64_t to_copy = 0;
    for (const input& in : p.parts) {
        const std::int64_t n = in.as_written ? std::max(in.size, in.uses[0].was->size()) : in.size;
        to_copy = n > INT64_MAX - to_copy ? INT64_MAX : to_copy + n;
    }
    progress shown("tarnifex-pack", to_copy);
    std::vector<std::int64_t> sizes;
    for (const input& in : p.parts) {
        // The packing lines and the progress line may share a terminal.
        shown.clear();
        std::printf("    packing %-20s %9lld KBytes%s\n", printable(in.label).c_str(),
                    static_cast<long long>(in.size / 1024), in.note.c_str());
        std::fflush(stdout);
        if (in.as_written) {
            sizes.push_back(write_layer(in, out, c, shown));
        } else {
            copy_in(in, out, c.output, &shown);
            sizes.push_back(in.size);
        }
        if (in.own_fd)
            close(in.fd);
    }
    copy_in(p.trailer, out, c.output);
    const std::int64_t total = lay_out_image(h, p, sizes);
    if (!pwrite_full(out, h.raw, header_size, 0))
        die_errno("write", c.output);
    // Holes at the end are not written: the length says where the image ends.
    if (ftruncate(out, total) != 0)
        die_errno("write", c.output);
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    command_line c = parse(argc, argv);

    const original o = c.like ? open_original(c) : original{};
    sort_operands(c, o);
    // Before any refusal or warning, which would land in a part as well.
    std::vector<std::string> files = c.parts;
    for (const auto& [name, file] : c.replaced)
        files.push_back(file);
    for (const std::string& file : files)
        if (const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); fd >= 0) {
            refuse_stream_into(fd, file);
            close(fd);
        }
    refuse_mistakes(c, o);
    plan p = plan_image(c, o);
    refuse_misfits(c, o, p.parts);
    rebuild_first(c, p.parts);

    // Where every size is known, an image too large is refused before
    // anything is written; otherwise once the sizes are.
    image_header h = o.h;
    std::vector<std::int64_t> sizes;
    for (const input& in : p.parts)
        sizes.push_back(in.as_written ? 0 : in.size);
    lay_out_image(h, p, sizes);
    new_file_how how;
    how.keep_old = true;
    how.numbered = check_output(c, o, p);

    const int out = create_new_file(c.output);
    write_image(out, h, p, c);
    const std::string kept = commit_new_file(out, c.output, how);
    if (!kept.empty())
        warn(command, "the file that was " + c.output + " is now " + kept);
    return 0;
}
