// boot_read.cpp - the boot image's reader, its layers and its ramdisk on one file taken as a partition, for
// AFL++ and for replaying what it keeps under the sanitizers: reads the header, its layout and id, opens
// every layer the partition has and reads it whole, lists and finds the ramdisk's files, writes the ramdisk
// again with one file replaced and the boot image again with a new kernel, each of which must read back
// with the new bytes in place.
//   boot_read FILE...     status 0 whatever the files hold; a broken promise aborts
#include "boot_image.h"
#include "boot_layer.h"
#include "ramdisk.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads of a view stop here: a ramdisk file may say 4 GiB, and each read of a view of one goes
// through the ramdisk from its start.
constexpr std::int64_t read_max = 16 << 20;

// The names looked for in a ramdisk besides the ones it holds: a file, a path with a folder, a
// path no archive can hold.
const char* const names[] = {"init", "./etc/init.rc", "a/../b"};

void require(bool promise)
{
    if (!promise)
        std::abort();
}

// Every byte of a view of a partition of `held` bytes, in pieces of an awkward size, and its holes:
// a view that opened gives every byte it says it has, and is made of bytes of the partition.
void read_whole(const view& v, std::int64_t held)
{
    std::vector<char> buf(70001);
    const std::int64_t size = v.size();
    std::int64_t at = 0;
    while (at < std::min(size, read_max)) {
        const std::int64_t n = v.read(buf.data(), static_cast<std::int64_t>(buf.size()), at);
        if (n <= 0)
            break;
        at += n;
    }
    require(at == std::min(size, read_max));
    v.seek(0, true);
    v.seek(0, false);
    std::int64_t where = 0;
    v.in_image(0, where);
    const extent from = v.made_from();
    require(from.start >= 0 && from.size >= 0 && from.start + from.size <= held);
}

// A file of `data` that the library reads as a replacement.
int file_of(const std::string& data)
{
    const int fd = memfd_create("replacement", 0);
    require(fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    return fd;
}

// The bytes of a view of the file `path` names in a ramdisk, or false where it has none.
bool file_bytes(const part_bytes& ramdisk, const std::string& path, std::string& bytes)
{
    std::string why;
    const std::unique_ptr<view> v = open_ramdisk_file(ramdisk, path, {0, ramdisk.held}, why);
    if (!v)
        return false;
    bytes.resize(static_cast<std::size_t>(std::min(v->size(), read_max)));
    std::int64_t at = 0;
    while (at < static_cast<std::int64_t>(bytes.size())) {
        const std::int64_t n = v->read(bytes.data() + at, static_cast<std::int64_t>(bytes.size()) - at, at);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// The ramdisk read entry by entry, its files listed and looked for, then written again with one
// file replaced (or added, where it holds none): what is written must read back, every entry
// there, the file with its new bytes.
void ramdisk_of(const part_bytes& ramdisk)
{
    ramdisk_compression(ramdisk);
    std::string why;
    std::uint32_t entries = 0;
    {
        ramdisk_reader rr(ramdisk);
        cpio_entry e;
        std::vector<unsigned char> buf(65536);
        while (rr.next(e, why))
            while (rr.read_data(buf.data(), buf.size()) > 0) {
            }
        entries = rr.count();
    }
    const bool sound = why.empty();
    const std::vector<std::string> paths = ramdisk_paths(ramdisk, why);
    for (const char* name : names) {
        find_file(ramdisk, name, why);
        std::string bytes;
        file_bytes(ramdisk, name, bytes);
    }
    if (!sound)
        return;

    const std::string path = paths.empty() ? "init" : paths.front();
    const bool added = paths.empty();
    std::string data(1000, '\0');
    for (std::size_t k = 0; k < data.size(); k++)
        data[k] = static_cast<char>(k * 7 + 1);
    const int fd = file_of(data);
    const int out = memfd_create("ramdisk", 0);
    require(out >= 0);
    std::int64_t written = 0;
    const ramdisk_rewritten w =
        rewrite_ramdisk(ramdisk, {{path, fd, static_cast<std::int64_t>(data.size()), 0100644}},
                        [&](const unsigned char* p, std::size_t n) {
                            require(write(out, p, n) == static_cast<ssize_t>(n));
                            written += static_cast<std::int64_t>(n);
                            return true;
                        });
    // A rewrite that fails says why; one that went well and changed nothing wrote nothing.
    require(w.ok || !w.why.empty());
    require(!w.ok || w.changed || written == 0);
    if (w.changed) {
        const part_bytes again{out, 0, written};
        ramdisk_reader rr(again);
        cpio_entry e;
        std::string also;
        while (rr.next(e, also)) {
        }
        require(also.empty() && rr.count() == entries + (added ? 1 : 0));
        std::string bytes;
        require(file_bytes(again, path, bytes) && bytes == data);
    }
    close(out);
    close(fd);
}

// The boot image written again with a new kernel, as the packer writes it: where it is written at
// all, it is a boot image whose kernel is the new one.
void rebuilt_with_kernel(const part_bytes& p, const std::vector<layer>& all)
{
    const auto kernel = std::find_if(all.begin(), all.end(),
                                     [](const layer& l) { return std::string(l.suffix) == ".kernel"; });
    if (kernel == all.end() || !kernel->has(p))
        return;
    const std::string data(5000, 'k');
    const int fd = file_of(data);
    const int out = memfd_create("boot", 0);
    require(out >= 0);
    const rebuilt r = rebuild_boot(p, {{&*kernel, "", fd, static_cast<std::int64_t>(data.size()), "kernel"}},
                                   false, out, nullptr);
    if (r.failed == rebuilt::failure::none) {
        const part_bytes again{out, 0, r.size};
        std::string why;
        const std::unique_ptr<view> v = kernel->open(again, "", 1, why);
        require(v != nullptr && v->size() == static_cast<std::int64_t>(data.size()));
        std::string bytes(data.size(), '\0');
        require(v->read(bytes.data(), static_cast<std::int64_t>(bytes.size()), 0) ==
                    static_cast<std::int64_t>(bytes.size()) &&
                bytes == data);
    }
    close(out);
    close(fd);
}

void boot_of(const part_bytes& p)
{
    boot_image b;
    if (read_boot_image(p, b)) {
        const boot_layout l = layout_of(b);
        std::array<std::uint8_t, 20> id{};
        id_of(p, l, id);
        fields_of(b);
        const std::string misfit = boot_misfit(b, p.held);
        const boot_part* r = part_of(l, "ramdisk");
        if (misfit.empty() && r)
            ramdisk_of({p.fd, p.start + static_cast<std::int64_t>(r->at), r->size});
    }
    header_fields(p);
    const std::vector<layer> all = boot_layers();
    for (const layer& l : all) {
        if (!l.has(p)) {
            l.lacks(p);
            continue;
        }
        std::string why;
        if (l.paths)
            l.paths(p, why);
        for (const std::string& inside : l.has_paths
                                             ? std::vector<std::string>(std::begin(names), std::end(names))
                                             : std::vector<std::string>{""}) {
            const std::unique_ptr<view> v = l.open(p, inside, 1, why);
            if (v)
                read_whole(*v, p.held);
            else
                l.unreadable(1, "boot.img", why);
        }
    }
    rebuilt_with_kernel(p, all);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    for (int i = 1; i < argc; i++) {
        const int fd = open(argv[i], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            return 2;
        boot_of({fd, 0, st.st_size});
        close(fd);
    }
    return 0;
}
