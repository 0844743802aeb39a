// storage.cpp - whether two descriptors reach the same storage: files by any name, block devices by any
// node, loop devices down their chain, stacked devices, overlays; and the kernel's file systems of no sizes
#include "storage.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Loops over loops, stacked devices over them, overlays over overlays: a
// chain deeper than this is a cycle or a mistake, and is followed no further.
constexpr int max_depth = 8;

// A file, or a whole disk, as the storage that a write through a descriptor
// changes: the same identity on both sides means one write reaches the other.
struct storage {
    bool disk;
    dev_t dev;
    ino_t ino;
    bool operator==(const storage& o) const { return disk == o.disk && dev == o.dev && ino == o.ino; }
};

// Everything a descriptor reaches, each identity once: a chain of devices
// that comes round again stops there.
struct reach {
    std::vector<storage> all;
    bool add(const storage& s)
    {
        if (std::find(all.begin(), all.end(), s) != all.end())
            return false;
        all.push_back(s);
        return true;
    }
};

// The whole of a small file of the kernel's; empty where it can't be read.
std::string text_of(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = read_full(fd, chunk, sizeof chunk)) > 0;)
        all.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return all;
}

std::string first_line(const std::string& path)
{
    const std::string s = text_of(path);
    return s.substr(0, s.find('\n'));
}

// "MAJOR:MINOR", as sysfs writes a device number; 0 where it is not one.
dev_t dev_of(const std::string& text)
{
    char* end = nullptr;
    const unsigned long ma = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ':')
        return 0;
    const char* mi_at = end + 1;
    const unsigned long mi = std::strtoul(mi_at, &end, 10);
    if (end == mi_at || *end != '\0')
        return 0;
    return makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
}

std::string path_in(const std::string& dir, const std::string& name) { return dir + '/' + name; }

// The kernel's folder for a block device.
std::string sys_block(dev_t d)
{
    return "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The disk a block device is a partition of, or the device itself.
dev_t whole_disk(dev_t d)
{
    const std::string dir = sys_block(d);
    if (access((dir + "/partition").c_str(), F_OK) != 0)
        return d;
    const dev_t disk = dev_of(first_line(dir + "/../dev"));
    return disk != 0 ? disk : d;
}

// The node at path, opened for reading, if it is block device d. Checked
// before it is opened: opening some character devices (a watchdog) does
// something.
int open_if_block(const std::string& path, dev_t d)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != d)
        return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != d)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A node of block device d in dir, or in a folder just below it on the same
// file system (/dev/mapper, not /dev/shm); -1 where there is none.
int find_block(const std::string& dir, dev_t d, dev_t fs, bool below)
{
    DIR* folder = opendir(dir.c_str());
    if (!folder)
        return -1;
    int fd = -1;
    // cppcheck-suppress readdirCalled ; readdir_r is deprecated: readdir is safe on a stream of one's own
    for (const dirent* e; fd < 0 && (e = readdir(folder)) != nullptr;) {
        const std::string name = e->d_name;
        struct stat st;
        const std::string path = path_in(dir, name);
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && below && st.st_dev == fs)
            fd = find_block(path, d, fs, false);
        else if (S_ISBLK(st.st_mode) && st.st_rdev == d)
            fd = open_if_block(path, d);
    }
    closedir(folder);
    return fd;
}

// A node of block device d, opened for reading where this process may: the
// kernel's own name for it, udev's link, else any node of it in /dev.
int open_block(dev_t d)
{
    const std::string uevent = text_of(sys_block(d) + "/uevent");
    const std::size_t at = uevent.find("DEVNAME=");
    if (at != std::string::npos) {
        const std::size_t from = at + 8;
        const int fd = open_if_block("/dev/" + uevent.substr(from, uevent.find('\n', from) - from), d);
        if (fd >= 0)
            return fd;
    }
    const int fd =
        open_if_block("/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d)), d);
    struct stat dev;
    if (fd >= 0 || stat("/dev", &dev) != 0)
        return fd;
    return find_block("/dev", d, dev.st_dev, true);
}

// The file behind a loop device.
struct backing {
    bool known;
    storage file;
    /// Its device number where it is a block device, else 0.
    dev_t rdev;
};

// The file behind loop device `disk`, as the device itself tells it through
// fd (open on it or a partition of it) or a node of its own: the file's
// device and inode, and its device number where it is a block device. The
// path sysfs shows is only the name it was set up by: removed since, holding
// a newline, or of another mount namespace, it leads nowhere or elsewhere.
// It is used only where this process may open no node of the device.
backing loop_backing(dev_t disk, int fd)
{
    loop_info64 info{};
    bool told = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    if (!told) {
        const int own = open_block(disk);
        told = own >= 0 && ioctl(own, LOOP_GET_STATUS64, &info) == 0;
        if (own >= 0)
            close(own);
    }
    if (told)
        return {true,
                {false, static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)},
                static_cast<dev_t>(info.lo_rdevice)};
    const std::string path = first_line(sys_block(disk) + "/loop/backing_file");
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {false, {}, 0};
    return {true, {false, st.st_dev, st.st_ino}, S_ISBLK(st.st_mode) ? st.st_rdev : 0};
}

// The devices a stacked one (device-mapper, md) is made of.
std::vector<dev_t> slaves_of(const std::string& dir)
{
    std::vector<dev_t> all;
    const std::string slaves = path_in(dir, "slaves");
    DIR* folder = opendir(slaves.c_str());
    if (!folder)
        return all;
    // cppcheck-suppress readdirCalled ; readdir_r is deprecated: readdir is safe on a stream of one's own
    for (const dirent* e; (e = readdir(folder)) != nullptr;) {
        const std::string name = e->d_name;
        const dev_t d =
            name == "." || name == ".." ? 0 : dev_of(first_line(path_in(path_in(slaves, name), "dev")));
        if (d != 0)
            all.push_back(d);
    }
    closedir(folder);
    return all;
}

// Block device d's whole disk and what lies below it: the file or device
// behind a loop device, the devices a stacked one is made of. fd is open on
// d, or -1.
void add_disk(reach& r, dev_t d, int fd, int depth)
{
    const dev_t disk = whole_disk(d);
    if (!r.add({true, disk, 0}) || depth == 0)
        return;
    const std::string dir = sys_block(disk);
    if (access((dir + "/loop").c_str(), F_OK) == 0) {
        const backing b = loop_backing(disk, fd);
        if (b.known)
            r.add(b.file);
        if (b.rdev != 0)
            add_disk(r, b.rdev, -1, depth - 1);
    }
    for (const dev_t below : slaves_of(dir))
        add_disk(r, below, -1, depth - 1);
}

// /proc/self/mountinfo's octal escapes undone: \040 a space, \134 a backslash.
std::string unescaped(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        const auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An overlay's folder option as the overlay reads it: a backslash takes the
// next character as it is, and where `split`, a ':' between two folders
// separates them (two of them, data-only layers).
std::vector<std::string> folders_of(const std::string& value, bool split)
{
    std::vector<std::string> all(1);
    for (std::size_t i = 0; i < value.size(); i++) {
        if (value[i] == '\\' && i + 1 < value.size())
            all.back() += value[++i];
        else if (value[i] == ':' && split)
            all.emplace_back();
        else
            all.back() += value[i];
    }
    return all;
}

// The same file as fd's, which is on an overlay, in the overlay's upper and
// lower folders: the merged file is one of them, under another device
// number. Only where the overlay was given absolute folders (its options
// show them as given) and the file is still there by its name.
std::vector<std::string> layer_paths(int fd, const struct stat& st)
{
    std::string path(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || st.st_nlink == 0)
        return {};
    path.resize(static_cast<std::size_t>(n));
    const std::string info = text_of("/proc/self/fdinfo/" + std::to_string(fd));
    const std::size_t at = info.find("\nmnt_id:");
    if (at == std::string::npos)
        return {};
    const std::size_t id_at = info.find_first_not_of(" \t", at + 8);
    if (id_at == std::string::npos)
        return {};
    const std::vector<std::string> f = mount_info(0, info.substr(id_at, info.find('\n', id_at) - id_at));
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash != 4 || dash[1] != "overlay")
        return {};
    const std::string root = unescaped(f[3]);
    const std::string mount_point = unescaped(f[4]);
    // The overlay at / (a container's) has its files at "/name", not "//name".
    const std::size_t skip = mount_point == "/" ? 0 : mount_point.size();
    if (path.compare(0, skip, mount_point, 0, skip) != 0 || (path.size() > skip && path[skip] != '/'))
        return {};
    const std::string inside = (root == "/" ? "" : root) + path.substr(skip);
    std::vector<std::string> all;
    const std::string& options = dash[3];
    for (std::size_t from = 0; from <= options.size();) {
        const std::size_t comma = std::min(options.find(',', from), options.size());
        const std::string option = unescaped(options.substr(from, comma - from));
        from = comma + 1;
        const std::size_t eq = option.find('=');
        const std::string key = option.substr(0, eq);
        if (eq == std::string::npos ||
            (key != "upperdir" && key != "lowerdir" && key != "lowerdir+" && key != "datadir+"))
            continue;
        const std::string value = option.substr(eq + 1);
        const std::vector<std::string> folders = key == "upperdir" || key == "lowerdir"
                                                     ? folders_of(value, key == "lowerdir")
                                                     : std::vector<std::string>{value};
        for (const std::string& folder : folders)
            if (!folder.empty() && folder[0] == '/')
                all.push_back(folder + inside);
    }
    return all;
}

// Everything a write through fd may change: the file itself; for a block
// device its whole disk and what lies below it; for a file on an overlay,
// the same file in the overlay's folders.
void add_descriptor(reach& r, int fd, int depth)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    r.add({false, st.st_dev, st.st_ino});
    if (S_ISBLK(st.st_mode))
        add_disk(r, st.st_rdev, fd, depth);
    struct statfs fs;
    if (depth == 0 || fstatfs(fd, &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC)
        return;
    for (const std::string& path : layer_paths(fd, st)) {
        const int layer = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (layer < 0)
            continue;
        add_descriptor(r, layer, depth - 1);
        close(layer);
    }
}

std::vector<storage> storage_of(int fd)
{
    reach r;
    add_descriptor(r, fd, max_depth);
    return r.all;
}

bool overlap(const std::vector<storage>& a, const std::vector<storage>& b)
{
    return std::any_of(a.begin(), a.end(),
                       [&](const storage& s) { return std::find(b.begin(), b.end(), s) != b.end(); });
}

} // namespace

std::vector<std::string> mount_info(std::size_t k, const std::string& value)
{
    const std::string all = text_of("/proc/self/mountinfo");
    std::vector<std::string> found;
    for (std::size_t from = 0; from < all.size();) {
        std::size_t end = all.find('\n', from);
        if (end == std::string::npos)
            end = all.size();
        std::vector<std::string> fields;
        for (std::size_t at = from; at < end;) {
            const std::size_t space = std::min(all.find(' ', at), end);
            fields.push_back(all.substr(at, space - at));
            at = space + 1;
        }
        // The root and the mount point are paths, escaped.
        if (k < fields.size() && (k == 3 || k == 4 ? unescaped(fields[k]) : fields[k]) == value)
            found = fields;
        from = end + 1;
    }
    return found;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_storage(int a, int b) { return overlap(storage_of(a), storage_of(b)); }

int stream_into(int fd)
{
    const std::vector<storage> of_fd = storage_of(fd);
    for (const int stream : {STDERR_FILENO, STDOUT_FILENO})
        if (overlap(storage_of(stream), of_fd))
            return stream;
    return 0;
}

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

bool is_mount_point(const std::string& dir)
{
    struct statx self {};
    struct statx parent {};
    const std::string up = dir == "/" ? dir : dir + "/..";
    if (statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &self) == 0 &&
        statx(AT_FDCWD, up.c_str(), 0, STATX_MNT_ID, &parent) == 0 && (self.stx_mask & STATX_MNT_ID) &&
        (parent.stx_mask & STATX_MNT_ID))
        return dir != "/" && self.stx_mnt_id != parent.stx_mnt_id;
    // Without mount ids, another file system below it is all that shows.
    struct stat a;
    struct stat b;
    return stat(dir.c_str(), &a) == 0 && stat(up.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}
