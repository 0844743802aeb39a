// cat.cpp - tarnifex-cat: one partition's bytes, or one of its layers, on standard output
#include "cli.h"
#include "copy.h"
#include "image.h"
#include "io.h"
#include "layer.h"
#include "partition.h"
#include "printable.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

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
    status_copy_failed,
};

// The arguments the wrong way round: PART an image, IMAGE not. Empty where
// PART is no image either.
std::string swapped(const std::string& part, const std::string& path)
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

// A copy that fell short, in the words of the side that failed; `who` is
// "PATH: ".
[[noreturn]] void copy_failed(const copy_result& r, const std::string& who, bool layer)
{
    if (r.failed == copy_result::failure::no_buffer) {
        clear_progress();
        std::fputs("buffer allocate error\n", stderr);
        std::exit(status_copy_failed);
    }
    if (r.failed == copy_result::failure::write)
        fail(command, std::string("standard output: ") + std::strerror(r.err), status_copy_failed);
    // A layer made from the partition that no longer holds what it was.
    if (layer && r.failed == copy_result::failure::read && r.err == EIO)
        fail(command, who + "changed while being read", status_copy_failed);
    if (r.failed == copy_result::failure::read)
        fail(command, who + std::strerror(r.err), status_copy_failed);
    fail(command, who + "changed size while being read", status_copy_failed);
}

} // namespace

int main(int argc, char** argv)
{
    // Bytes written to nowhere would pass for a partition taken out.
    if (fill_standard_descriptors())
        fail(command, "standard output is closed", status_copy_failed);
    const std::vector<std::string> operands =
        read_command_line(argc, argv, command, [](const cli_option&, const char*) {});
    const std::string& path = operands[0];
    const std::string& asked = operands[1];
    // A partition's bytes would garble the terminal, and could be taken by it
    // for commands.
    if (isatty(STDOUT_FILENO))
        fail(command, "standard output is a terminal; redirect it to a file or a pipe", status_usage);

    const std::string who = path + ": ";
    // Appended to the image it reads (>>), the partition would change the
    // image; redirected there (>), the shell has emptied it already. A loop
    // device over the image, or another node of its disk, is the image too.
    const opened_image img = open_image(path);
    if (img.failed == opened_image::trouble::open)
        fail(command, img.why, status_none);
    refuse_stream(command, img.stream, who + "standard output is the image itself");
    // Worded first: the look at PART takes the error number of the read.
    if (img.failed == opened_image::trouble::header)
        fail(command, img.why + swapped(asked, path), status_none);
    if (img.length < 0)
        fail(command, who + "no length: it is a pipe or another stream", status_none);

    // Exactly what tarnifex writes for the partition: what the file holds of
    // its extent, never a byte past the image's end; or a layer of it.
    const auto where = locate(img.fd, img.h, img.length, path, asked);
    if (!where)
        fail(command, missing_part(asked, path, part_count(img.h)), status_none);
    const auto& [named, name, p] = *where;
    const std::uint32_t i = named.index;
    copy_result r;
    std::int64_t size = p.held;
    if (named.of) {
        const layer& l = *named.of;
        if (!l.has(p))
            fail(command, no_such_layer(l, p, asked, path, name), status_none);
        std::string why;
        const std::unique_ptr<view> v = l.open(p, named.inside, 1024, why);
        if (!v)
            fail(command, unreadable_layer(l, i, name, why, named.inside), status_none);
        size = v->size();
        progress shown(command.name, size);
        r = copy_view(*v, STDOUT_FILENO, &shown);
    } else {
        progress shown(command.name, size);
        r = copy_range(img.fd, p.start, STDOUT_FILENO, p.held, false, &shown);
    }
    if (r.failed != copy_result::failure::none || r.copied < size)
        copy_failed(r, who, named.of != nullptr);
    // A file system may report a failed write only as the file is closed.
    if (close(STDOUT_FILENO) != 0)
        fail(command, std::string("standard output: ") + std::strerror(errno), status_copy_failed);
    const std::string missing = shortfall(img.h, i, img.length, name);
    if (!missing.empty())
        fail(command, who + missing, status_short);
    return status_whole;
}
