// cat.cpp - tarnifex-cat: one partition's bytes on standard output
#include "cli.h"
#include "copy.h"
#include "fatal.h"
#include "image_header.h"
#include "io.h"
#include "partition.h"
#include "printable.h"
#include "progress.h"
#include "sparse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The listing's statuses where they mean the same: written whole; written,
// but the image holds less than its header says; nothing to write (no
// header, no such partition); the copy failed.
constexpr int status_whole = 0;
constexpr int status_short = 1;
constexpr int status_none = 2;
constexpr int status_failed = 3;

const cli_command command = {
    "tarnifex-cat",
    {"IMAGE PART"},
    {},
    2,
    2,
    "Writes one partition of a firmware image to standard output: exactly the bytes\n"
    "tarnifex would write to that partition's file. PART is the partition's number\n"
    "from 1 or its output name (boot.img, or fw.bin.3 in a numbered layout); NAME.raw\n"
    "is an Android sparse partition expanded, as simg2img writes it. Standard output\n"
    "must not be a terminal; where standard error is one, a copy that runs long shows\n"
    "its progress there.\n",
    "Exit status: 0 written whole, 1 written, but the image holds less of it than\n"
    "its header says, 2 no header or no such partition, 3 the copy failed, 64 usage,\n"
    "or standard output a terminal or the image itself.",
    "",
    status_failed,
};

// Zeros for a don't-care chunk where standard output can't skip them.
const char zeros[64 << 10] = {};

[[noreturn]] void say_and_exit(const std::string& msg, int status)
{
    clear_progress();
    std::fputs((printable(msg) + "\n").c_str(), stderr);
    std::exit(status);
}

// The arguments the wrong way round: PART an image, IMAGE not. Empty where
// PART is no image either.
std::string swapped(const std::string& part, const char* path)
{
    const int fd = open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    image_header h;
    const bool image = check_header(fd, h) == header_fault::none;
    close(fd);
    if (!image)
        return "";
    return "; " + part + " is one: the image comes first (tarnifex-cat " + part + " " + path + ")";
}

[[noreturn]] void copy_failed(const copy_result& r, const std::string& who)
{
    if (r.failed == copy_result::failure::read)
        say_and_exit(who + std::strerror(r.err), status_failed);
    if (r.failed == copy_result::failure::write)
        say_and_exit(std::string("tarnifex-cat: standard output: ") + std::strerror(r.err), status_failed);
    if (r.failed == copy_result::failure::no_buffer)
        say_and_exit("buffer allocate error", status_failed);
    say_and_exit(who + "changed size while being read", status_failed);
}

bool write_zeros(std::int64_t n, progress& shown)
{
    for (std::int64_t done = 0; done < n;) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n - done, sizeof zeros));
        if (!write_full(STDOUT_FILENO, zeros, k))
            return false;
        done += static_cast<std::int64_t>(k);
        shown.add(static_cast<std::int64_t>(k));
    }
    return true;
}

// A sparse partition expanded, exactly as simg2img writes it: raw chunks
// copied by the kernel, fills made, and don't-care chunks skipped where
// standard output is a file that can be positioned (holes, as simg2img
// leaves), written as zeros elsewhere.
// One chunk of a sparse partition, expanded: a raw one copied by the
// kernel, a don't-care one skipped where `holes` says standard output can
// be, the rest made and written.
void write_chunk(const part_bytes& p, const sparse_header& h, const sparse_chunk& c, bool holes,
                 const std::string& who, progress& shown)
{
    const std::string output = "tarnifex-cat: standard output: ";
    if (c.what == sparse_chunk::kind::raw) {
        const copy_result r =
            copy_range(p.fd, p.start + c.at + h.chunk_header_size, STDOUT_FILENO, c.len, false, &shown);
        if (r.failed != copy_result::failure::none || r.copied < c.len)
            copy_failed(r, who);
        return;
    }
    if (c.what == sparse_chunk::kind::hole && holes) {
        if (!skip_as_zeros(STDOUT_FILENO, c.len))
            say_and_exit(output + std::strerror(errno), status_failed);
        shown.add(c.len);
        return;
    }
    if (expands_to_zeros(h, c)) {
        if (!write_zeros(c.len, shown))
            say_and_exit(output + std::strerror(errno), status_failed);
        return;
    }
    unsigned char* buf = copy_buffer();
    if (!buf)
        say_and_exit("buffer allocate error", status_failed);
    for (std::int64_t off = 0; off < c.len; off += static_cast<std::int64_t>(chunk_size)) {
        const std::int64_t n =
            expand_chunk(p, h, c, off, reinterpret_cast<char*>(buf), static_cast<std::int64_t>(chunk_size));
        if (!write_full(STDOUT_FILENO, buf, static_cast<std::size_t>(n)))
            say_and_exit(output + std::strerror(errno), status_failed);
        shown.add(n);
    }
}

void write_expanded(const part_bytes& p, std::uint32_t i, const std::string& name, const std::string& who)
{
    sparse_table t;
    std::string why;
    if (!read_sparse(p, t, why))
        say_and_exit("tarnifex-cat: " + table_problem(i, name, why) + ": no " + expanded_name(name),
                     status_none);
    struct stat st;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    const off_t base = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const bool holes = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
                       !(flags & O_APPEND) && base >= 0;
    progress shown("tarnifex-cat", t.size);
    sparse_walk walk(p, t.h);
    for (sparse_chunk c{}; walk.next(c, why);)
        write_chunk(p, t.h, c, holes, who, shown);
    if (!why.empty())
        say_and_exit(who + "changed while being read: " + why, status_failed);
    // Don't-care at the end is a hole the file's length takes in.
    if (holes && (fstat(STDOUT_FILENO, &st) != 0 ||
                  (st.st_size < base + t.size && ftruncate(STDOUT_FILENO, base + t.size) != 0)))
        say_and_exit(std::string("tarnifex-cat: standard output: ") + std::strerror(errno), status_failed);
}

} // namespace

int main(int argc, char** argv)
{
    // Bytes written to nowhere would pass for a partition taken out.
    if (fill_standard_descriptors())
        say_and_exit("tarnifex-cat: standard output is closed", status_failed);
    const std::vector<std::string> operands =
        read_command_line(argc, argv, command, [](const cli_option&, const char*) {});
    const char* path = operands[0].c_str();
    const std::string& part = operands[1];
    // A partition's bytes would garble the terminal, and could be taken by it
    // for commands.
    if (isatty(STDOUT_FILENO)) {
        std::fputs("tarnifex-cat: standard output is a terminal; redirect it to a file or a pipe\n", stderr);
        std::exit(status_usage);
    }

    const std::string who = std::string("tarnifex-cat: ") + path + ": ";
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        say_and_exit(who + std::strerror(errno), status_none);
    // Appended to the image it reads (>>), the partition would change the
    // image; redirected there (>), the shell has emptied it already. A loop
    // device over the image, or another node of its disk, is the image too.
    refuse_streams_into(fd, "tarnifex-cat: " + printable(path) + ": standard output is the image itself\n",
                        status_usage);
    image_header h;
    const header_fault fault = check_header(fd, h);
    if (fault != header_fault::none) {
        // Worded first: the look at PART takes the error number of the read.
        const std::string why = named_fault(fault, fd, path, h);
        say_and_exit("tarnifex-cat: " + why + swapped(part, path), status_none);
    }
    const off_t length = image_length(fd);
    if (length < 0)
        say_and_exit(who + "no length: it is a pipe or another stream", status_none);
    // A partition by its name or number, or its expanded form by NAME.raw.
    auto i = find_part(part, path, part_count(h));
    const auto expanded = i ? std::nullopt : find_expanded(part, path, part_count(h));
    if (!i && !expanded)
        say_and_exit("tarnifex-cat: " + missing_part(part, path, part_count(h)), status_none);
    i = i ? i : expanded;

    // Exactly what tarnifex writes for the partition: what the file holds of
    // its extent, never a byte past the image's end.
    const std::string name = output_name(path, part_count(h), *i);
    const extent e = part_extent(h, *i);
    const std::int64_t held = bytes_in_file(e, length);
    if (expanded && !has_sparse_magic(fd, e.start, held))
        say_and_exit("tarnifex-cat: " + no_expanded_form(part, path, name), status_none);
    if (expanded) {
        write_expanded({fd, e.start, held}, *i, name, who);
    } else {
        progress shown("tarnifex-cat", held);
        const copy_result r = copy_range(fd, e.start, STDOUT_FILENO, held, false, &shown);
        if (r.failed != copy_result::failure::none || r.copied < held)
            copy_failed(r, who);
    }
    // A file system may report a failed write only as the file is closed.
    if (close(STDOUT_FILENO) != 0)
        say_and_exit(std::string("tarnifex-cat: standard output: ") + std::strerror(errno), status_failed);
    const std::string missing = shortfall(h, *i, length, name);
    if (!missing.empty())
        say_and_exit(who + missing, status_short);
    return status_whole;
}
