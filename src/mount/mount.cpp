// mount.cpp - tarnifex-mount: an image as a folder, one file per partition, over FUSE
#define FUSE_USE_VERSION 312

#include "cli.h"
#include "image.h"
#include "io.h"
#include "layer.h"
#include "partition.h"
#include "printable.h"
#include "storage.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whatever the image holds, the views of its layers keep at most 32 MiB
// of places to start reading from (the chunk tables of its sparse
// partitions), and the mount opens them as it mounts while they take at
// most this many steps in all (a tenth of a second at some 10 million
// chunks a second): an image
// of huge tables mounts at once, and those are read when first used.
constexpr std::size_t max_marks = std::size_t{1} << 21;
constexpr std::int64_t mount_budget = std::int64_t{1} << 20;
// Threads serving requests at once: enough for several readers on a few
// cores.
constexpr unsigned max_threads = 4;
// Requests as large as the kernel allows. The read-ahead window root gives
// the mount: twice the kernel's 128 KiB, which measured best on a first read
// (bench/mount.sh); a window of 1 MiB, one request at a time, read the image
// several times slower.
constexpr unsigned request_size = 1 << 20;
constexpr const char* read_ahead_kb = "256";

const cli_command command = {
    "tarnifex-mount",
    {"IMAGE MOUNTPOINT"},
    {{'w', "writable", nullptr,
      "write into the image, inside each partition's bytes;\n"
      "a partition the image holds only in part, or that\n"
      "overlaps another or the header, stays read-only, and\n"
      "so do the expanded files"},
     {'f', "foreground", nullptr, "stay in the foreground; SIGINT or SIGTERM unmounts"},
     {'d', nullptr, nullptr, "FUSE's debugging output, in the foreground"},
     {'s', nullptr, nullptr, "serve one request at a time"},
     {'o', nullptr, "OPTIONS", "FUSE mount options, such as allow_other, and nonempty"}},
    2,
    2,
    "Shows a firmware image as a folder: one file per partition, named as tarnifex\n"
    "names its outputs, holding exactly the bytes it writes; an Android sparse\n"
    "partition also as NAME.raw, expanded. Read-only unless -w. Unmount with\n"
    "fusermount3 -u MOUNTPOINT (umount as root).\n",
    "Exit status: 0 mounted, 1 the mount failed, 2 no header, 64 usage.",
    "",
};

// A layer of the partitions at some bytes of the image, opened once for all
// of them, when first needed, and again after a write into those bytes.
struct layer_slot {
    const layer* of;
    part_bytes part;
    /// Null where it is not open: not yet, stale, or it could not be.
    std::shared_ptr<const view> v;
    bool tried = false;
};

// One file of the folder: a partition as tarnifex writes it, or a layer of
// one (an Android sparse partition expanded).
struct node {
    std::string name;
    /// Where its bytes start in the image, and how many the image holds.
    std::int64_t start;
    std::int64_t size;
    bool writable;
    /// The layer's slot, among the mount's; -1 for a partition.
    int slot = -1;
};

struct mounted {
    int fd = -1;
    bool writable = false;
    uid_t uid = 0;
    gid_t gid = 0;
    /// The modes of a file that may be written and of the folder; a file
    /// that may not has the first without its write bits.
    mode_t file_mode = 0644;
    mode_t dir_mode = 0555;
    std::vector<node> nodes;
    std::vector<layer_slot> slots;
    std::size_t marks_each = max_marks;
    /// Held while a slot is opened or handed out.
    std::mutex slots_lock;
};

struct options {
    bool writable = false;
    bool foreground = false;
    bool debug = false;
    bool single_thread = false;
    /// Mount on a folder that holds files, or is a mount point already.
    bool nonempty = false;
    /// Other users may see the folder: its modes then follow the image's.
    bool allow_other = false;
    /// -o options for FUSE, one each.
    std::vector<std::string> fuse_options;
};

mounted& state() { return *static_cast<mounted*>(fuse_get_context()->private_data); }

// The node a path names, by its index; -1 for none.
int find(const mounted& m, const char* path)
{
    if (path[0] != '/')
        return -1;
    for (std::size_t k = 0; k < m.nodes.size(); k++)
        if (m.nodes[k].name == path + 1)
            return static_cast<int>(k);
    return -1;
}

// The view of a layer's node as the image holds it now: opened when first
// needed, and again where a write has landed in its bytes since. Null where
// it can't be had.
std::shared_ptr<const view> view_of(mounted& m, const node& n)
{
    const std::lock_guard<std::mutex> hold(m.slots_lock);
    layer_slot& s = m.slots[static_cast<std::size_t>(n.slot)];
    if (!s.tried) {
        std::string why;
        s.v = s.of->open(s.part, "", m.marks_each, why);
        s.tried = true;
    }
    return s.v;
}

// Whether a layer's node is there: opened and readable, or not tried yet
// (a listing of the folder opens nothing).
bool shown(mounted& m, const node& n)
{
    const std::lock_guard<std::mutex> hold(m.slots_lock);
    const layer_slot& s = m.slots[static_cast<std::size_t>(n.slot)];
    return !s.tried || s.v != nullptr;
}

// A file's attributes: the image's times, the mounting user's ownership (or
// the image's, for other users), the partition's size; an expanded file's
// blocks are those its data chunks stand for.
int get_attributes(const char* path, struct stat* st, fuse_file_info* /*unused*/)
{
    mounted& m = state();
    struct stat img;
    if (fstat(m.fd, &img) != 0)
        return -errno;
    *st = {};
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_atim = img.st_atim;
    st->st_mtim = img.st_mtim;
    st->st_ctim = img.st_ctim;
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | m.dir_mode;
        st->st_nlink = 2;
        return 0;
    }
    const int k = find(m, path);
    if (k < 0)
        return -ENOENT;
    const node& n = m.nodes[static_cast<std::size_t>(k)];
    st->st_mode = S_IFREG | (n.writable ? m.file_mode : m.file_mode & ~0222U);
    st->st_nlink = 1;
    st->st_blksize = 4096;
    st->st_size = n.size;
    st->st_blocks = (n.size + 511) / 512;
    if (n.slot >= 0) {
        const auto v = view_of(m, n);
        if (!v)
            return -ENOENT;
        st->st_size = v->size();
        st->st_blocks = (v->allocated() + 511) / 512;
    }
    return 0;
}

int list_folder(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*unused*/,
                fuse_file_info* /*unused*/, fuse_readdir_flags /*unused*/)
{
    mounted& m = state();
    if (std::strcmp(path, "/") != 0)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const node& n : m.nodes)
        if (n.slot < 0 || shown(m, n))
            fill(buf, n.name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

// A partition that can't be written is opened for reading only; one that
// can is never emptied by O_TRUNC, which would change its size.
int open_file(const char* path, fuse_file_info* fi)
{
    mounted& m = state();
    const int k = find(m, path);
    if (k < 0)
        return -ENOENT;
    const node& n = m.nodes[static_cast<std::size_t>(k)];
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writes && !n.writable)
        return -EROFS;
    if (writes && (fi->flags & O_TRUNC) && n.size != 0)
        return -EPERM;
    if (n.slot >= 0 && !view_of(m, n))
        return -ENOENT;
    fi->fh = static_cast<std::uint64_t>(k);
    // The image changes only through the mount: what the kernel has read
    // stays good, but for a layer under -w, whose bytes a write into its
    // partition changes where the kernel can't see it.
    if (n.slot >= 0 && m.writable)
        fi->direct_io = 1;
    else
        fi->keep_cache = 1;
    return 0;
}

// A partition's bytes go to the kernel straight from the image, spliced
// where it can, and so do a layer's where they lie in the image as they are
// (a sparse image's raw chunk); others are made in a buffer. Never a byte
// from outside the partition: a shrunken image gives a short read.
int read_file(const char* /*unused*/, fuse_bufvec** out, size_t size, off_t at, fuse_file_info* fi)
{
    mounted& m = state();
    const node& n = m.nodes[static_cast<std::size_t>(fi->fh)];
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vec)
        return -ENOMEM;
    // FUSE_BUFVEC_INIT is a compound literal, which C++ lacks.
    *vec = {};
    vec->count = 1;
    vec->buf[0].fd = -1;
    *out = vec;
    const auto from_image = [&](std::int64_t where, std::int64_t len) {
        vec->buf[0].size = static_cast<std::size_t>(len);
        vec->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vec->buf[0].fd = m.fd;
        vec->buf[0].pos = where;
        return 0;
    };
    if (n.slot < 0)
        return at < n.size ? from_image(n.start + at,
                                        std::min<std::int64_t>(static_cast<std::int64_t>(size), n.size - at))
                           : 0;
    const auto v = view_of(m, n);
    if (!v)
        return -EIO;
    const auto want =
        std::min<std::int64_t>(static_cast<std::int64_t>(size), std::max<std::int64_t>(v->size() - at, 0));
    std::int64_t where = 0;
    if (want > 0 && v->in_image(at, where) >= want)
        return from_image(where, want);
    // Freed with the vector once the reply is sent.
    void* mem = std::malloc(std::max<std::size_t>(size, 1));
    if (!mem)
        return -ENOMEM;
    vec->buf[0].mem = mem;
    const std::int64_t got = v->read(static_cast<char*>(mem), static_cast<std::int64_t>(size), at);
    if (got < 0)
        return -errno;
    vec->buf[0].size = static_cast<std::size_t>(got);
    return 0;
}

// Writes land inside the partition's bytes and nowhere else: past its end
// is past the file's size limit. A layer made from those bytes is opened
// again before its next use.
int write_file(const char* /*unused*/, const char* buf, size_t size, off_t at, fuse_file_info* fi)
{
    mounted& m = state();
    const node& n = m.nodes[static_cast<std::size_t>(fi->fh)];
    if (!n.writable)
        return -EROFS;
    if (at < 0 || at + static_cast<std::int64_t>(size) > n.size)
        return -EFBIG;
    const bool done = pwrite_full(m.fd, buf, size, n.start + at);
    const int err = errno;
    {
        const std::lock_guard<std::mutex> hold(m.slots_lock);
        for (layer_slot& s : m.slots) {
            const extent from = s.v ? s.v->made_from() : extent{0, s.part.held};
            if (s.part.start + from.start < n.start + at + static_cast<std::int64_t>(size) &&
                n.start + at < s.part.start + from.start + from.size) {
                s.v = nullptr;
                s.tried = false;
            }
        }
    }
    return done ? static_cast<int>(size) : -err;
}

// A partition's size is the header's: truncating to any other is refused.
int truncate_file(const char* path, off_t size, fuse_file_info* /*unused*/)
{
    mounted& m = state();
    const int k = find(m, path);
    if (k < 0)
        return -ENOENT;
    const node& n = m.nodes[static_cast<std::size_t>(k)];
    if (!n.writable)
        return -EROFS;
    return size == n.size ? 0 : -EPERM;
}

int sync_file(const char* /*unused*/, int /*unused*/, fuse_file_info* /*unused*/)
{
    return fdatasync(state().fd) == 0 ? 0 : -errno;
}

off_t seek_file(const char* /*unused*/, off_t at, int whence, fuse_file_info* fi)
{
    mounted& m = state();
    const node& n = m.nodes[static_cast<std::size_t>(fi->fh)];
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return -EINVAL;
    if (n.slot >= 0) {
        const auto v = view_of(m, n);
        const std::int64_t to = v ? v->seek(at, whence == SEEK_HOLE) : -1;
        return to < 0 ? -ENXIO : to;
    }
    // A partition is data throughout, as far as the mount tells.
    if (at < 0 || at >= n.size)
        return -ENXIO;
    return whence == SEEK_DATA ? at : n.size;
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
    return find(state(), path) >= 0 ? 0 : -ENOENT;
}

void* start(fuse_conn_info* conn, fuse_config* cfg)
{
    mounted& m = state();
    conn->max_readahead = request_size;
    conn->max_write = request_size;
    // A partition's bytes move from the image to the kernel without a copy.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    cfg->kernel_cache = 1;
    cfg->use_ino = 0;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 86400;
    // Under -w a layer's size and very presence follow writes into its
    // partition: the kernel asks each time.
    if (m.writable)
        cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
    return &m;
}

// Unmounting flushes every write to the image.
void stop(void* data) { fdatasync(static_cast<mounted*>(data)->fd); }

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = start;
    ops.destroy = stop;
    ops.getattr = get_attributes;
    ops.readdir = list_folder;
    ops.open = open_file;
    ops.read_buf = read_file;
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

// The -o options, one each, split at commas a backslash doesn't escape; the
// two the mount itself acts on are noted, and "nonempty", which FUSE no
// longer knows, stays here.
void add_fuse_options(options& o, const std::string& list)
{
    std::string one;
    for (std::size_t k = 0; k <= list.size(); k++) {
        if (k < list.size() && list[k] == '\\' && k + 1 < list.size()) {
            one += list.substr(k, 2);
            k++;
        } else if (k < list.size() && list[k] != ',') {
            one += list[k];
        } else if (!one.empty()) {
            o.allow_other = o.allow_other || one == "allow_other";
            if (one == "nonempty")
                o.nonempty = true;
            else
                o.fuse_options.push_back(one);
            one.clear();
        }
    }
}

options parse_options(int argc, char** argv, std::vector<std::string>& operands)
{
    options o;
    operands = read_command_line(argc, argv, command, [&](const cli_option& opt, const char* arg) {
        switch (opt.letter) {
        case 'w': o.writable = true; break;
        case 'f': o.foreground = true; break;
        case 'd': o.debug = o.foreground = true; break;
        case 's': o.single_thread = true; break;
        default: add_fuse_options(o, arg); break;
        }
    });
    return o;
}

// A slot for layer l of partition i, opened now where its cost fits what is
// left of the budget, or when first used. False where it could not be read,
// which is said.
bool add_slot(mounted& m, const layer& l, const part_bytes& p, std::int64_t& budget, std::uint32_t i,
              const std::string& output)
{
    layer_slot slot{&l, p, nullptr, false};
    const std::int64_t cost = l.cost(p);
    if (cost <= budget) {
        budget -= cost;
        std::string why;
        slot.v = l.open(p, "", m.marks_each, why);
        slot.tried = true;
        if (!slot.v) {
            warn(command, unreadable_layer(l, i, output, why));
            return false;
        }
    }
    m.slots.push_back(std::move(slot));
    return true;
}

// The folder's files, in table order, each partition's layers after it.
// Partitions at the same bytes share one slot for each layer, and the slots
// share the mount's bound on memory. Those that fit the budget are opened
// now, and one that can't be is said so and left out.
void lay_out_files(mounted& m, const char* path, const image_header& h, off_t length, bool writable)
{
    const std::uint32_t count = part_count(h);
    std::map<std::tuple<const layer*, std::int64_t, std::int64_t>, int> seen;
    for (std::uint32_t i = 0; i < count; i++) {
        const part_bytes p = bytes_of(m.fd, h, i, length);
        for (const layer& l : layers())
            if (l.mounted && l.has(p))
                seen.emplace(std::make_tuple(&l, p.start, p.held), -1);
    }
    m.marks_each = max_marks / std::max<std::size_t>(seen.size(), 1);
    std::int64_t budget = mount_budget;
    for (std::uint32_t i = 0; i < count; i++) {
        const part_bytes p = bytes_of(m.fd, h, i, length);
        const std::string output = output_name(path, count, i);
        m.nodes.push_back(
            {file_name_of(output), p.start, p.held, writable && writable_in_place(h, i, length)});
        for (const layer& l : layers()) {
            const auto known = seen.find(std::make_tuple(&l, p.start, p.held));
            if (known == seen.end())
                continue;
            if (known->second < 0) {
                if (!add_slot(m, l, p, budget, i, output)) {
                    seen.erase(known);
                    continue;
                }
                known->second = static_cast<int>(m.slots.size() - 1);
            }
            m.nodes.push_back({layer_name(l, output), p.start, p.held, false, known->second});
        }
    }
}

// The image, checked as the listing checks it; where there is none to
// show, the listing's words and status 2.
void open_mounted(mounted& m, const char* path, bool writable)
{
    // Messages the mount writes, with -d FUSE's too, would land in the image.
    const opened_image img = open_image(path, writable ? O_RDWR : O_RDONLY);
    m.fd = img.fd;
    if (img.failed == opened_image::trouble::open)
        fail(command, img.why, img.err == ENOENT ? status_no_header : status_failed);
    refuse_stream(command, img.stream, std::string(path) + ": standard output is the image itself");
    struct stat st;
    if (fstat(m.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        fail(command, std::string(path) + ": not a file or a block device", status_no_header);
    if (img.failed == opened_image::trouble::header)
        fail(command, img.why, status_no_header);
    lay_out_files(m, path, img.h, img.length, writable);
}

// Two mounts of one image, one of them writing, would each keep in its cache
// what the other changes: a mount with -w holds the image alone, others
// share it. A mount just unmounted holds its lock until its daemon has
// ended, moments later, so `umount m; tarnifex-mount -w fw.bin m` waits for
// that a little before it calls the image in use.
void lock_image(const mounted& m, const char* path)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (flock(m.fd, (m.writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return;
        if (std::chrono::steady_clock::now() >= give_up)
            fail(command,
                 std::string(path) + ": in use by another tarnifex-mount, and a mount with -w shares its "
                                     "image with none: unmount the other first",
                 status_failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether a folder holds anything.
bool holds_files(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool any = false;
    // cppcheck-suppress readdirCalled ; one thread reads this folder
    for (const dirent* e; !any && (e = readdir(d));)
        any = std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    closedir(d);
    return any;
}

// The mount point as an absolute path, checked before FUSE tries, whose own
// words would name neither the folder nor what to do. Absolute, because the
// mount goes on from / in the background and unmounts from there.
std::string check_mountpoint(const std::string& given, bool nonempty)
{
    struct stat st;
    if (stat(given.c_str(), &st) != 0)
        fail(command, given + ": " + std::strerror(errno) + ": make the folder first (mkdir " + given + ")",
             status_failed);
    if (!S_ISDIR(st.st_mode))
        fail(command, given + ": not a folder: mount on an empty folder", status_failed);
    char* real = realpath(given.c_str(), nullptr);
    if (!real)
        fail(command, given + ": " + std::strerror(errno), status_failed);
    std::string dir = real;
    std::free(real);
    if (!nonempty && is_mount_point(dir))
        fail(command,
             dir + ": already a mount point: unmount it first (fusermount3 -u " + dir +
                 "), or mount elsewhere",
             status_failed);
    if (!nonempty && holds_files(dir))
        fail(command,
             dir + ": not empty: mount on an empty folder (or give -o nonempty to hide what it holds)",
             status_failed);
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        fail(command,
             std::string("/dev/fuse: ") + std::strerror(errno) +
                 ": FUSE is missing or not allowed here (load the fuse module, install fuse3, or run "
                 "where /dev/fuse is given to you)",
             status_failed);
    close(fuse);
    return dir;
}

// Who the files belong to, and their modes: the mounting user's, 0644 and
// 0444; for other users (allow_other), the image's own owner and modes, less
// the write bits where it is not written, so that the mount lets no one read
// or write what the image doesn't.
void set_ownership(mounted& m, bool allow_other)
{
    m.uid = getuid();
    m.gid = getgid();
    m.file_mode = m.writable ? 0644 : 0444;
    m.dir_mode = m.writable ? 0755 : 0555;
    struct stat img;
    if (!allow_other || fstat(m.fd, &img) != 0)
        return;
    m.uid = img.st_uid;
    m.gid = img.st_gid;
    m.file_mode = img.st_mode & (m.writable ? 0666U : 0444U);
    // A folder is searched where the image is read.
    m.dir_mode = (img.st_mode & 0444U) | (img.st_mode & 0444U) >> 2;
}

// The kernel reads ahead at most its window for the mount, 128 KiB unless
// raised, and so bounds the mount's requests; root may raise it to the
// requests the mount takes. The window is the mount's backing device's, which
// /proc/self/mountinfo names.
void raise_read_ahead(const std::string& dir)
{
    const std::vector<std::string> mounted = mount_info(4, dir);
    if (mounted.size() < 3)
        return;
    const int fd = open(("/sys/class/bdi/" + mounted[2] + "/read_ahead_kb").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only root may; anyone else keeps the kernel's window, and the mount
    // works as well, in smaller requests.
    write_full(fd, read_ahead_kb, std::strlen(read_ahead_kb));
    close(fd);
}

// Serves requests until unmounted or told to stop, on several threads
// unless -s asks for one.
int serve(fuse* f, const options& o)
{
    if (o.single_thread)
        return fuse_loop(f);
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    if (!cfg)
        return fuse_loop(f);
    fuse_loop_cfg_set_max_threads(cfg, max_threads);
    fuse_loop_cfg_set_idle_threads(cfg, 2);
    const int rc = fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    fill_standard_descriptors();
    // Buffers of a request's size come and go on every thread: mapped and
    // unmapped each time, rather than kept in an arena per thread once the
    // allocator raises its threshold past them.
    map_large_buffers(128 << 10);
    std::vector<std::string> operands;
    const options o = parse_options(argc, argv, operands);
    const char* path = operands[0].c_str();
    mounted m;
    m.writable = o.writable;
    open_mounted(m, path, o.writable);
    lock_image(m, path);
    const std::string dir = check_mountpoint(operands[1], o.nonempty);
    set_ownership(m, o.allow_other);

    // The image's name goes in escaped: a comma in it is no option.
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    if (fuse_opt_add_arg(&args, "tarnifex-mount") != 0 || (o.debug && fuse_opt_add_arg(&args, "-d") != 0))
        fail(command, "out of memory", status_failed);
    char* mount_options = nullptr;
    bool built = fuse_opt_add_opt(&mount_options, o.writable ? "rw" : "ro") == 0 &&
                 fuse_opt_add_opt(&mount_options, "default_permissions") == 0 &&
                 fuse_opt_add_opt(&mount_options, "subtype=tarnifex") == 0 &&
                 fuse_opt_add_opt_escaped(&mount_options, ("fsname=" + std::string(path)).c_str()) == 0;
    for (const std::string& opt : o.fuse_options)
        built = built && fuse_opt_add_opt(&mount_options, opt.c_str()) == 0;
    if (!built || fuse_opt_add_arg(&args, "-o") != 0 || fuse_opt_add_arg(&args, mount_options) != 0)
        fail(command, "out of memory", status_failed);
    std::free(mount_options);
    const fuse_operations ops = operations();
    fuse* f = fuse_new(&args, &ops, sizeof ops, &m);
    fuse_opt_free_args(&args);
    if (!f) {
        std::string given;
        for (const std::string& opt : o.fuse_options)
            given += (given.empty() ? "" : ",") + opt;
        fail(command, "the FUSE options make no sense: " + given, status_usage);
    }
    struct stat before {};
    stat(dir.c_str(), &before);
    if (fuse_mount(f, dir.c_str()) != 0)
        fail(command,
             dir + ": the mount failed (see above); mounting needs /dev/fuse, and fusermount3 "
                   "(Debian's fuse3) for an ordinary user",
             status_failed);
    raise_read_ahead(dir);
    if (fuse_set_signal_handlers(fuse_get_session(f)) != 0 || fuse_daemonize(o.foreground ? 1 : 0) != 0) {
        fuse_unmount(f);
        fail(command, dir + ": could not go on in the background", status_failed);
    }
    const int rc = serve(f, o);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    // Still mounted, or left as a dead mount: say so, and what undoes it.
    struct stat after {};
    if (stat(dir.c_str(), &after) != 0 || after.st_dev != before.st_dev)
        fail(command, dir + ": could not unmount it; fusermount3 -u " + dir + " (umount as root) does",
             status_failed);
    // Ended by a signal (SIGINT, SIGTERM, SIGHUP), the loop says which: that
    // is the clean end of a foreground mount.
    return rc == 0 || rc == SIGINT || rc == SIGTERM || rc == SIGHUP ? status_done : status_failed;
}
