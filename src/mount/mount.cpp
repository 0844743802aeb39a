// mount.cpp - tarnifex-mount: an image as a folder, one file per partition, over FUSE
#define FUSE_USE_VERSION 35

#include "image_header.h"
#include "io.h"
#include "partition.h"
#include "printable.h"
#include "sparse.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The listing's statuses where they mean the same: mounted; the mount
// failed; no header to show; a command line that makes no sense.
constexpr int status_mounted = 0;
constexpr int status_failed = 1;
constexpr int status_no_header = 2;
constexpr int status_usage = 64;

constexpr const char* usage = "usage: tarnifex-mount [-w] [-f] [-o OPTIONS] IMAGE MOUNTPOINT\n";

// One file of the folder: a partition as tarnifex writes it, or the
// expanded form of an Android sparse partition.
struct node {
    std::string name;
    std::uint32_t part;
    /// Where its bytes start in the image, and how many the image holds.
    std::int64_t start;
    std::int64_t size;
    bool writable;
    /// Set for the expanded form of a sparse partition.
    const sparse_image* expanded = nullptr;
};

struct mounted_image {
    int fd = -1;
    bool writable = false;
    std::vector<node> nodes;
    std::vector<sparse_image> sparse;
    uid_t uid = 0;
    gid_t gid = 0;
};

mounted_image image;

struct options {
    bool writable = false;
    bool foreground = false;
    std::string fuse_options;
};

[[noreturn]] void say_and_exit(const std::string& msg, int status)
{
    std::fputs(("tarnifex-mount: " + printable(msg) + "\n").c_str(), stderr);
    std::exit(status);
}

[[noreturn]] void bad_usage()
{
    std::fputs(usage, stderr);
    std::exit(status_usage);
}

const node* find(const char* path)
{
    if (path[0] != '/')
        return nullptr;
    for (const node& n : image.nodes)
        if (n.name == path + 1)
            return &n;
    return nullptr;
}

// A file's attributes: the image's times, the mounting user's ownership.
int get_attributes(const char* path, struct stat* st, fuse_file_info* /*unused*/)
{
    struct stat img;
    if (fstat(image.fd, &img) != 0)
        return -errno;
    *st = {};
    st->st_uid = image.uid;
    st->st_gid = image.gid;
    st->st_atim = img.st_atim;
    st->st_mtim = img.st_mtim;
    st->st_ctim = img.st_ctim;
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | (image.writable ? 0755 : 0555);
        st->st_nlink = 2;
        return 0;
    }
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    st->st_mode = S_IFREG | (n->writable ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = n->expanded ? n->expanded->size : n->size;
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    return 0;
}

int list_folder(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*unused*/,
                fuse_file_info* /*unused*/, fuse_readdir_flags /*unused*/)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const node& n : image.nodes)
        fill(buf, n.name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

// A partition that can't be written is opened for reading only; one that
// can is never emptied by O_TRUNC, which would change its size.
int open_file(const char* path, fuse_file_info* fi)
{
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writes && !n->writable)
        return -EROFS;
    if (writes && (fi->flags & O_TRUNC) && n->size != 0)
        return -EPERM;
    // The image changes only through the mount: what the kernel has read
    // stays good.
    fi->keep_cache = 1;
    return 0;
}

int read_file(const char* path, char* buf, size_t size, off_t at, fuse_file_info* /*unused*/)
{
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    if (n->expanded) {
        const std::int64_t got =
            read_expanded(*n->expanded, image.fd, n->start, buf, static_cast<std::int64_t>(size), at);
        return got < 0 ? -errno : static_cast<int>(got);
    }
    // Never a byte from outside the partition: a shrunken image gives a
    // short read.
    if (at >= n->size)
        return 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), n->size - at));
    const ssize_t got = pread_full(image.fd, buf, want, n->start + at);
    return got < 0 ? -errno : static_cast<int>(got);
}

// Writes land inside the partition's bytes and nowhere else: past its end
// is past the file's size limit.
int write_file(const char* path, const char* buf, size_t size, off_t at, fuse_file_info* /*unused*/)
{
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    if (!n->writable)
        return -EROFS;
    if (at < 0 || at + static_cast<std::int64_t>(size) > n->size)
        return -EFBIG;
    return pwrite_full(image.fd, buf, size, n->start + at) ? static_cast<int>(size) : -errno;
}

// A partition's size is the header's: truncating to any other is refused.
int truncate_file(const char* path, off_t size, fuse_file_info* /*unused*/)
{
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    if (!n->writable)
        return -EROFS;
    return size == n->size ? 0 : -EPERM;
}

int sync_file(const char* path, int /*unused*/, fuse_file_info* /*unused*/)
{
    if (!find(path))
        return -ENOENT;
    return fdatasync(image.fd) == 0 ? 0 : -errno;
}

off_t seek_file(const char* path, off_t at, int whence, fuse_file_info* /*unused*/)
{
    const node* n = find(path);
    if (!n)
        return -ENOENT;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return -EINVAL;
    if (n->expanded) {
        const std::int64_t to = seek_expanded(*n->expanded, at, whence == SEEK_HOLE);
        return to < 0 ? -ENXIO : to;
    }
    // A partition is data throughout, as far as the mount tells.
    if (at < 0 || at >= n->size)
        return -ENXIO;
    return whence == SEEK_DATA ? at : n->size;
}

int refuse_change(const char* /*unused*/, mode_t /*unused*/) { return -EROFS; }
int refuse_change(const char* /*unused*/) { return -EROFS; }
int refuse_rename(const char* /*unused*/, const char* /*unused*/, unsigned /*unused*/) { return -EROFS; }
int refuse_create(const char* /*unused*/, mode_t /*unused*/, fuse_file_info* /*unused*/) { return -EROFS; }
int refuse_mknod(const char* /*unused*/, mode_t /*unused*/, dev_t /*unused*/) { return -EROFS; }
int refuse_link(const char* /*unused*/, const char* /*unused*/) { return -EROFS; }
int refuse_chmod(const char* /*unused*/, mode_t /*unused*/, fuse_file_info* /*unused*/) { return -EPERM; }
int refuse_chown(const char* /*unused*/, uid_t /*unused*/, gid_t /*unused*/, fuse_file_info* /*unused*/)
{
    return -EPERM;
}

// Times may be set (cp -p, tar do), and change nothing: a partition's
// times are the image's.
int set_times(const char* path, const timespec* /*unused*/, fuse_file_info* /*unused*/)
{
    return find(path) ? 0 : -ENOENT;
}

void* start(fuse_conn_info* conn, fuse_config* cfg)
{
    // Requests as large as the kernel allows, and what it has read kept.
    conn->max_readahead = 1 << 20;
    conn->max_write = 1 << 20;
    cfg->kernel_cache = 1;
    cfg->entry_timeout = cfg->attr_timeout = 86400;
    cfg->negative_timeout = 86400;
    cfg->use_ino = 0;
    return nullptr;
}

// Unmounting flushes every write to the image.
void stop(void* /*unused*/) { fdatasync(image.fd); }

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = start;
    ops.destroy = stop;
    ops.getattr = get_attributes;
    ops.readdir = list_folder;
    ops.open = open_file;
    ops.read = read_file;
    ops.write = write_file;
    ops.truncate = truncate_file;
    ops.fsync = sync_file;
    ops.lseek = seek_file;
    ops.utimens = set_times;
    ops.mkdir = refuse_change;
    ops.mknod = refuse_mknod;
    ops.create = refuse_create;
    ops.unlink = refuse_change;
    ops.rmdir = refuse_change;
    ops.rename = refuse_rename;
    ops.link = refuse_link;
    ops.symlink = refuse_link;
    ops.chmod = refuse_chmod;
    ops.chown = refuse_chown;
    return ops;
}

options parse_options(int argc, char** argv)
{
    static const option longs[] = {{"writable", no_argument, nullptr, 'w'},
                                   {"foreground", no_argument, nullptr, 'f'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {}};
    opterr = 0;
    options o;
    for (int c; (c = getopt_long(argc, argv, "+wfo:", longs, nullptr)) != -1;) {
        if (c == 'w') {
            o.writable = true;
        } else if (c == 'f') {
            o.foreground = true;
        } else if (c == 'o') {
            o.fuse_options += std::string(o.fuse_options.empty() ? "" : ",") + optarg;
        } else if (c == 'h') {
            std::printf("%s%s", usage,
                        "Shows a firmware image as a folder: one file per partition, named as tarnifex\n"
                        "names its outputs, holding exactly the bytes it writes; an Android sparse\n"
                        "partition also as NAME.raw, expanded. Read-only unless -w.\n\n"
                        "  -w, --writable    write into the image, inside each partition's bytes; a\n"
                        "                    partition the image holds only in part, or that overlaps\n"
                        "                    another or the header, stays read-only\n"
                        "  -f, --foreground  stay in the foreground; SIGINT or SIGTERM unmounts\n"
                        "  -o OPTIONS        FUSE mount options, such as allow_other\n"
                        "  --help            this text\n"
                        "  --version         the version\n\n"
                        "Unmount with fusermount3 -u MOUNTPOINT (umount as root).\n"
                        "Exit status: 0 mounted, 1 the mount failed, 2 no header, 64 usage.\n");
            std::exit(0);
        } else if (c == 'V') {
            std::puts("tarnifex-mount " TARNIFEX_VERSION);
            std::exit(0);
        } else {
            bad_usage();
        }
    }
    if (argc - optind != 2)
        bad_usage();
    return o;
}

// Whether the bytes of partition i overlap the header or another
// partition's: writing them would change more than that partition.
bool overlaps(const image_header& h, std::uint32_t i, off_t length)
{
    const extent e = part_extent(h, i);
    const std::int64_t end = e.start + bytes_in_file(e, length);
    if (e.start < static_cast<std::int64_t>(header_size))
        return true;
    for (std::uint32_t k = 0; k < part_count(h); k++) {
        const extent o = part_extent(h, k);
        const std::int64_t o_end = o.start + bytes_in_file(o, length);
        if (k != i && o_end > o.start && o.start < end && e.start < o_end)
            return true;
    }
    return false;
}

// The folder's files, in table order, each sparse partition's expanded
// form after it.
void lay_out_files(const char* path, const image_header& h, off_t length, bool writable)
{
    const std::uint32_t count = part_count(h);
    image.sparse.reserve(count);
    for (std::uint32_t i = 0; i < count; i++) {
        const extent e = part_extent(h, i);
        const std::int64_t held = bytes_in_file(e, length);
        std::string name = output_name(path, count, i);
        name = name.substr(name.rfind('/') + 1);
        const bool whole = held == e.size && e.size > 0;
        image.nodes.push_back({name, i, e.start, held, writable && whole && !overlaps(h, i, length)});
        if (!has_sparse_magic(image.fd, e.start, held))
            continue;
        sparse_image expanded;
        std::string why;
        if (!read_sparse(image.fd, e.start, held, expanded, why)) {
            std::fputs(("tarnifex-mount: " + printable(part_title(i, name)) +
                        " is an Android sparse image whose chunk table does not add up (" + why + "): no " +
                        printable(name) + ".raw\n")
                           .c_str(),
                       stderr);
            continue;
        }
        image.sparse.push_back(std::move(expanded));
        image.nodes.push_back({name + ".raw", i, e.start, held, false, &image.sparse.back()});
    }
}

// The image, checked as the listing checks it; where there is none to
// show, the listing's words and status 2.
void open_image(const char* path, bool writable)
{
    image.fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (image.fd < 0)
        say_and_exit(std::string(path) + ": " + std::strerror(errno),
                     errno == ENOENT ? status_no_header : status_failed);
    struct stat st;
    if (fstat(image.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        say_and_exit(std::string(path) + ": not a file or a block device", status_no_header);
    image_header h;
    const header_fault fault = check_header(image.fd, h);
    if (fault != header_fault::none) {
        const std::string why = named_fault(fault, image.fd, path, h);
        say_and_exit(why, status_no_header);
    }
    const off_t length = image_length(image.fd);
    lay_out_files(path, h, length, writable);
}

// Why the mount can't be made, and what to do, before FUSE tries: its own
// words would name neither.
void check_mountpoint(const std::string& mountpoint)
{
    struct stat st;
    if (stat(mountpoint.c_str(), &st) != 0)
        say_and_exit(mountpoint + ": " + std::strerror(errno) + ": make the folder first (mkdir " +
                         mountpoint + ")",
                     status_failed);
    if (!S_ISDIR(st.st_mode))
        say_and_exit(mountpoint + ": not a folder: mount on an empty folder", status_failed);
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        say_and_exit(std::string("/dev/fuse: ") + std::strerror(errno) +
                         ": FUSE is missing or not allowed here (load the fuse module, install fuse3, or run "
                         "where /dev/fuse is given to you)",
                     status_failed);
    close(fuse);
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    const options o = parse_options(argc, argv);
    const char* path = argv[optind];
    const std::string mountpoint = argv[optind + 1];
    open_image(path, o.writable);
    check_mountpoint(mountpoint);
    image.writable = o.writable;
    image.uid = getuid();
    image.gid = getgid();

    std::string mount_options = std::string(o.writable ? "rw" : "ro") +
                                ",default_permissions,fsname=" + std::string(path) + ",subtype=tarnifex";
    if (!o.fuse_options.empty())
        mount_options += "," + o.fuse_options;
    std::vector<std::string> args = {"tarnifex-mount", "-o", mount_options};
    std::vector<char*> argvs;
    argvs.reserve(args.size());
    for (std::string& a : args)
        argvs.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argvs.size()), argvs.data());
    const fuse_operations ops = operations();
    fuse* f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&fargs);
    if (!f)
        say_and_exit("the FUSE options make no sense: " + o.fuse_options, status_usage);
    if (fuse_mount(f, mountpoint.c_str()) != 0)
        say_and_exit(mountpoint + ": the mount failed (see above); mounting needs /dev/fuse, and fusermount3 "
                                  "(Debian's fuse3) for an ordinary user",
                     status_failed);
    if (fuse_set_signal_handlers(fuse_get_session(f)) != 0 || fuse_daemonize(o.foreground ? 1 : 0) != 0) {
        fuse_unmount(f);
        say_and_exit(mountpoint + ": could not go on in the background", status_failed);
    }
    const int rc = fuse_loop(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    // Ended by a signal (SIGINT, SIGTERM, SIGHUP), the loop says which: that
    // is the clean end of a foreground mount.
    return rc == 0 || rc == SIGINT || rc == SIGTERM || rc == SIGHUP ? status_mounted : status_failed;
}
