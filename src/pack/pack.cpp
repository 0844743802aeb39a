// pack.cpp - tarnifex-pack: put an image back together from its partitions
#include "copy.h"
#include "fatal.h"
#include "image_header.h"
#include "io.h"
#include "new_file.h"
#include "partition.h"
#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr int status_usage = 64;
constexpr const char* usage = "usage: tarnifex-pack [-f] [--like ORIGINAL] OUTPUT [PART...]\n"
                              "       tarnifex-pack [-f] --like ORIGINAL OUTPUT NAME=FILE...\n";

// Bytes that go into the image as one piece: a part whole, or a range of the
// original, with their size known before any is read.
struct input {
    /// The file, as messages name it.
    std::string file;
    int fd;
    std::int64_t from;
    std::int64_t size;
    /// The file's length when the run began, checked again once its bytes are
    /// copied; -1 for a block device, whose length can't change.
    std::int64_t length;
    /// The descriptor is this input's alone, closed once it is copied.
    bool own_fd;
    /// What its progress line calls it, and says after its size.
    std::string label, note;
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

[[noreturn]] void bad_usage(const std::string& why = "")
{
    if (!why.empty())
        std::fputs(("tarnifex-pack: " + printable(why) + "\n").c_str(), stderr);
    std::fputs(usage, stderr);
    std::exit(status_usage);
}

// A command that is almost surely a mistake: what looks wrong and how to go
// on, nothing created or changed.
[[noreturn]] void refuse(const std::string& why)
{
    std::fputs(("tarnifex-pack: " + printable(why) + "\n").c_str(), stderr);
    std::exit(status_usage);
}

// Progress lines appended to a file it reads would change what it packs;
// any message would where standard error is that file, and then nothing is
// said.
void refuse_stream_into(int fd, const std::string& file)
{
    const int stream = stream_into(fd);
    if (stream == STDOUT_FILENO)
        std::fputs(("tarnifex-pack: standard output is " + printable(file) + ", which it reads\n").c_str(),
                   stderr);
    if (stream != 0)
        std::exit(status_usage);
}

[[noreturn]] void changed_size(const std::string& name)
{
    die(("read: " + name + ": changed size while being read\n").c_str());
}

// The kernel's own file systems make a file's text up as it is read, and
// state no size for it (procfs says 0) or one that says nothing of it (sysfs
// says 4096): the name of the one fd's file is on, or null.
const char* sizeless_file_system(int fd)
{
    // linux/magic.h leaves configfs out.
    constexpr auto configfs_magic = 0x62656570;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return nullptr;
    switch (fs.f_type) {
    case PROC_SUPER_MAGIC: return "procfs";
    case SYSFS_MAGIC: return "sysfs";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return "cgroup";
    case configfs_magic: return "configfs";
    default: return nullptr;
    }
}

// The table takes each part's size before its bytes are read: a file whose
// size falls short of what it holds would go in cut short, or empty, with
// status 0. Refused before anything is written, with the way round it.
void refuse_unstated_size(int fd, const std::string& name, off_t size)
{
    if (const char* fs = sizeless_file_system(fd))
        die(("open: " + name + ": a file of " + fs +
             ", whose size the system can't state: copy it to a file first\n")
                .c_str());
    // A byte where the file ends by its size: it holds more than that.
    char past_end;
    if (pread(fd, &past_end, 1, size) == 1)
        die(("open: " + name + ": holds more than the " + std::to_string(size) +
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
        return {name, fd, 0, length, S_ISREG(st.st_mode) ? length : -1, true, name, ""};
    }
    // A folder has no bytes of its own; a pipe, a terminal or a character
    // device has no size until it has been read.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    die_errno("open", name);
}

// Appends the input to out, holes kept as holes; the input must hold every
// byte it promised.
void copy_in(const input& in, int out, const std::string& out_name)
{
    const copy_result r = copy_range(in.fd, in.from, out, in.size, true);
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
        die(("creat: " + path + ": exists and is not an image; -f (--force) replaces it\n").c_str());
}

// "NAME=FILE": an "=" with no "/" before it, as no partition's name has one,
// or a NAME that names a partition of the original with its folder
// (dl/fw.bin.3=new). A part whose path holds an "=" is given with its
// folder: ./a=b.
bool is_replacement(const std::string& arg, const command_line& c, const original& o)
{
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    return arg.find('/') > eq || (c.like && find_part(arg.substr(0, eq), c.like, part_count(o.h)));
}

// Options may come anywhere, as with GNU tools; "--" ends them.
command_line parse(int argc, char** argv)
{
    static const option longs[] = {{"like", required_argument, nullptr, 'l'},
                                   {"force", no_argument, nullptr, 'f'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    opterr = 0;
    command_line c;
    for (int opt; (opt = getopt_long(argc, argv, "f", longs, nullptr)) != -1;) {
        if (opt == 'l') {
            c.like = optarg;
        } else if (opt == 'f') {
            c.force = true;
        } else if (opt == 'h') {
            std::printf("%s%s", usage,
                        "Puts a firmware image together from its partitions, one file each, in table\n"
                        "order. With --like, it keeps what the original image holds outside its\n"
                        "partitions, and without PARTs takes the files tarnifex ORIGINAL writes; with\n"
                        "NAME=FILE it takes every partition from the original but those named, which\n"
                        "come from their FILEs. OUTPUT appears whole or not at all.\n\n"
                        "  --like ORIGINAL  keep ORIGINAL's header words, unused table entries and the\n"
                        "                   bytes before its first partition\n"
                        "  -f, --force      replace OUTPUT even if it is not an image, and pack what\n"
                        "                   looks like a mistake (parts out of their standard order,\n"
                        "                   an unsound ORIGINAL)\n"
                        "  --help           this text\n"
                        "  --version        the version\n\n"
                        "NAME is a partition's number from 1 or its output name (boot.img, fw.bin.3).\n"
                        "Exit status: 0 packed, 1 failure, 64 usage.\n");
            std::exit(0);
        } else if (opt == 'V') {
            std::puts("tarnifex-pack " TARNIFEX_VERSION);
            std::exit(0);
        } else {
            bad_usage();
        }
    }
    if (optind >= argc)
        bad_usage();
    c.output = argv[optind];
    c.operands.assign(argv + optind + 1, argv + argc);
    return c;
}

// Plain PARTs and NAME=FILE told apart, once the original's partitions are
// known.
void sort_operands(command_line& c, const original& o)
{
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

// The original, checked as the listing checks it: without a header, or
// refused by tarnifex, it ends the run; not sound, it is refused unless
// forced, and then each of its problems is a warning.
original open_original(const command_line& c)
{
    original o;
    o.fd = open(c.like, O_RDONLY | O_CLOEXEC);
    if (o.fd < 0)
        die_errno("open", c.like);
    refuse_stream_into(o.fd, c.like);
    const header_fault fault = check_header(o.fd, o.h);
    if (fault != header_fault::none)
        die(("tarnifex-pack: " + printable(named_fault(fault, o.fd, c.like, o.h)) + "\n").c_str());
    o.length = image_length(o.fd);
    const size_fit fit = fit_of(o.h, o.length);
    if (fit != size_fit::exact && fit != size_fit::file_shorter)
        die(("tarnifex-pack: " + printable(c.like) + ": " + size_problem(o.h, o.length) + "\n").c_str());
    return o;
}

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
        std::fputs(("tarnifex-pack: " + printable(std::string(c.like) + ": warning: " + p) + "\n").c_str(),
                   stderr);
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

// The inputs of the replacement form: each partition of the original,
// exactly the bytes tarnifex would write for it, unless NAME=FILE names it.
std::vector<input> replace_parts(const command_line& c, const image_header& h, int original, off_t length)
{
    const std::uint32_t count = part_count(h);
    std::vector<const std::string*> files(count, nullptr);
    for (const auto& [name, file] : c.replaced) {
        const auto i = find_part(name, c.like, count);
        if (!i)
            bad_usage(missing_part(name, c.like, count));
        if (files[*i])
            bad_usage(part_title(*i, output_name(c.like, count, *i)) + " is named twice");
        files[*i] = &file;
    }
    std::vector<input> inputs;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::string name = output_name(c.like, count, i);
        if (files[i]) {
            inputs.push_back(open_part(*files[i]));
            inputs.back().label = name;
            inputs.back().note = " from " + printable(*files[i]);
            continue;
        }
        const extent e = part_extent(h, i);
        inputs.push_back({c.like, original, e.start, bytes_in_file(e, length), length, false, name, ""});
    }
    return inputs;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    command_line c = parse(argc, argv);

    // What the original holds outside its partitions stays: the header's
    // words and unused entries, and the bytes between the header and the
    // first partition, or all of them when it has none.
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
    image_header h = o.h;
    std::vector<input> inputs;
    // The image's bytes before its first partition.
    constexpr auto header_end = static_cast<std::int64_t>(header_size);
    input lead{"", -1, header_end, 0, -1, false, "", ""};
    if (c.like) {
        const std::uint32_t count = part_count(h);
        const std::int64_t gap_end =
            count > 0 ? std::min<std::int64_t>(part_offset(h, 0), o.length) : o.length;
        lead = {c.like,   o.fd,  header_end, std::max<std::int64_t>(gap_end - header_end, 0),
                o.length, false, "",         ""};
        if (!c.replaced.empty())
            inputs = replace_parts(c, h, o.fd, o.length);
        else if (c.parts.empty())
            for (std::uint32_t k = 0; k < count; k++)
                c.parts.push_back(output_name(c.like, count, k));
    }
    if (c.parts.size() > table_capacity)
        die(("too many partitions: " + std::to_string(c.parts.size()) + ", the table holds " +
             std::to_string(table_capacity) + "\n")
                .c_str());
    for (const std::string& name : c.parts)
        inputs.push_back(open_part(name));
    // The files tarnifex ORIGINAL writes are known only now.
    for (const input& in : inputs)
        if (in.own_fd)
            refuse_stream_into(in.fd, in.file);

    std::vector<std::int64_t> sizes;
    sizes.reserve(inputs.size());
    for (const input& in : inputs)
        sizes.push_back(in.size);
    const std::int64_t total = lay_out(h, header_end + lead.size, sizes);
    if (total > max_image_size)
        die(("image too large: " + std::to_string(total) + " bytes; the format's sizes are 32-bit\n")
                .c_str());
    if (const char* what = not_a_file(c.output))
        die(("creat: " + c.output + ": " + what +
             ", not a file: tarnifex-pack writes files; pack to a file, then copy that onto the device\n")
                .c_str());
    if (!c.force)
        refuse_non_image(c.output);

    const int out = create_new_file(c.output);
    if (!write_full(out, h.raw, header_size))
        die_errno("write", c.output);
    copy_in(lead, out, c.output);
    for (const input& in : inputs) {
        std::printf("    packing %-20s %9lld KBytes%s\n", printable(in.label).c_str(),
                    static_cast<long long>(in.size / 1024), in.note.c_str());
        std::fflush(stdout);
        copy_in(in, out, c.output);
        if (in.own_fd)
            close(in.fd);
    }
    // Holes at the end are not written: the length says where the image ends.
    if (ftruncate(out, total) != 0)
        die_errno("write", c.output);
    commit_new_file(out, c.output);
    return 0;
}
