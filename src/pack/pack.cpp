// pack.cpp - tarnifex-pack: put an image back together from its partitions
#include "extract.h"
#include "fatal.h"
#include "image_header.h"
#include "io.h"
#include "new_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int status_usage = 64;
constexpr const char* usage = "usage: tarnifex-pack [--like ORIGINAL] OUTPUT [PART...]\n";

// A file whose bytes go into the image, with its size known before any is read.
struct input {
    std::string name;
    int fd;
    std::int64_t size;
    bool regular;
};

// Taken at the first copy the kernel won't do, and kept.
unsigned char* copy_buffer;

[[noreturn]] void bad_usage()
{
    std::fputs(usage, stderr);
    std::exit(status_usage);
}

[[noreturn]] void changed_size(const std::string& name)
{
    die(("read: " + name + ": changed size while being read\n").c_str());
}

input open_part(const std::string& name)
{
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        die_errno("open", name);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        const off_t length = S_ISREG(st.st_mode) ? st.st_size : lseek(fd, 0, SEEK_END);
        if (length < 0 || fcntl(fd, F_SETFL, 0) != 0)
            die_errno("open", name);
        return {name, fd, length, S_ISREG(st.st_mode)};
    }
    // A folder has no bytes of its own; a pipe, a terminal or a character
    // device has no size until it has been read.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    die_errno("open", name);
}

// The plain copy: through the buffer, one read and one write a chunk.
std::int64_t copy_through_buffer(const input& in, off_t from, std::int64_t len, int out,
                                 const std::string& out_name)
{
    if (!copy_buffer) {
        copy_buffer = new (std::nothrow) unsigned char[chunk_size]();
        if (!copy_buffer)
            die("buffer allocate error\n");
    }
    if (lseek(in.fd, from, SEEK_SET) < 0)
        die_errno("read", in.name);
    std::int64_t done = 0;
    while (done < len) {
        const auto want =
            static_cast<std::size_t>(std::min(len - done, static_cast<std::int64_t>(chunk_size)));
        const ssize_t got = read_full(in.fd, copy_buffer, want);
        if (got < 0)
            die_errno("read", in.name);
        if (!write_full(out, copy_buffer, static_cast<std::size_t>(got)))
            die_errno("write", out_name);
        done += got;
        if (static_cast<std::size_t>(got) < want)
            break;
    }
    return done;
}

// Appends len bytes of `in`, from `from` on, to `out`; the input must hold
// them all. The kernel copies where it can; where it refuses, or fails, the
// plain copy takes over, and reports a failure as the read or the write it is.
void copy_range(const input& in, off_t from, std::int64_t len, int out, const std::string& out_name)
{
    while (len > 0) {
        const auto want = static_cast<std::size_t>(std::min(len, std::int64_t{1} << 30));
        const ssize_t n = copy_file_range(in.fd, &from, out, nullptr, want, 0);
        if (n == 0)
            changed_size(in.name);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        len -= n;
    }
    if (len > 0 && copy_through_buffer(in, from, len, out, out_name) < len)
        changed_size(in.name);
}

void write_header(int out, const image_header& h, const std::string& out_name)
{
    if (!write_full(out, h.raw, header_size))
        die_errno("write", out_name);
}

struct command_line {
    const char* like = nullptr;
    std::string output;
    std::vector<std::string> parts;
};

// Options come before the arguments, "--" ends them.
command_line parse(int argc, char** argv)
{
    static const option longs[] = {{"like", required_argument, nullptr, 'l'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    opterr = 0;
    command_line c;
    for (int opt; (opt = getopt_long(argc, argv, "+", longs, nullptr)) != -1;) {
        if (opt == 'l') {
            c.like = optarg;
        } else if (opt == 'h') {
            std::printf("%s%s", usage,
                        "Puts a firmware image together from its partitions, one file each, in table\n"
                        "order. With --like, it keeps what the original image holds outside its\n"
                        "partitions, and without PARTs takes the files tarnifex ORIGINAL writes.\n"
                        "OUTPUT appears whole or not at all.\n\n"
                        "  --like ORIGINAL  keep ORIGINAL's header words, unused table entries and the\n"
                        "                   bytes before its first partition\n"
                        "  --help           this text\n"
                        "  --version        the version\n\n"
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
    c.parts.assign(argv + optind + 1, argv + argc);
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    command_line c = parse(argc, argv);

    // What the original holds outside its partitions stays: the header's
    // words and unused entries, and the bytes between the header and the
    // first partition, or all of them when it has none.
    image_header h = blank_header();
    input original{"", -1, 0, true};
    std::int64_t first = header_size;
    if (c.like) {
        original.name = c.like;
        original.fd = open(c.like, O_RDONLY | O_CLOEXEC);
        if (original.fd < 0)
            die_errno("open");
        h = read_image_header(original.fd);
        original.size = image_length(original.fd);
        const std::uint32_t count = part_count(h);
        const std::int64_t gap_end =
            count > 0 ? std::min<std::int64_t>(part_offset(h, 0), original.size) : original.size;
        first = std::max(first, gap_end);
        if (c.parts.empty())
            for (std::uint32_t k = 0; k < count; k++)
                c.parts.push_back(output_name(c.like, count, k));
    }
    if (c.parts.size() > table_capacity)
        die(("too many partitions: " + std::to_string(c.parts.size()) + ", the table holds " +
             std::to_string(table_capacity) + "\n")
                .c_str());

    std::vector<input> parts;
    std::vector<std::int64_t> sizes;
    for (const std::string& name : c.parts) {
        parts.push_back(open_part(name));
        sizes.push_back(parts.back().size);
    }
    const std::int64_t total = lay_out(h, first, sizes);
    if (total > max_image_size)
        die(("image too large: " + std::to_string(total) + " bytes; the format's sizes are 32-bit\n")
                .c_str());

    const int out = create_new_file(c.output);
    write_header(out, h, c.output);
    if (first > static_cast<std::int64_t>(header_size))
        copy_range(original, header_size, first - static_cast<std::int64_t>(header_size), out, c.output);
    for (const input& p : parts) {
        std::printf("    packing %-20s %9lld KBytes\n", p.name.c_str(),
                    static_cast<long long>(p.size / 1024));
        std::fflush(stdout);
        copy_range(p, 0, p.size, out, c.output);
        struct stat st;
        if (p.regular && (fstat(p.fd, &st) != 0 || st.st_size != p.size))
            changed_size(p.name);
        close(p.fd);
    }
    commit_new_file(out, c.output);
    return 0;
}
