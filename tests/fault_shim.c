/* fault_shim.c - preloaded into the tool by the tests to make system calls fail
 * or fall short on demand. Each fault is off unless its variable is set:
 *   FAULT_READ_AT=N      a read (or an in-kernel copy) that would reach file position N
 *                        fails with EIO
 *   FAULT_SHORT_READ=N   a read past the header returns at most N bytes
 *   FAULT_SHORT_WRITE=N  a write takes at most N bytes
 *   FAULT_CLOSE=NAME     closing the file NAME (its last path component), or the new
 *                        file written for it under a name of its own (.NAME.XXXXXXXX),
 *                        fails with EIO; so does closing an unnamed file linked to
 *                        such a name while open
 *   FAULT_UNLINK=1       removing a file fails with EACCES
 *   FAULT_UNLINK=keep    removing a file seems to succeed, but the file stays, as
 *                        if one had been planted at its name right after
 *   FAULT_ALLOC=N        an allocation of exactly N bytes fails
 *   FAULT_NO_DEVNULL=1   opening /dev/null fails with ENOENT
 *   FAULT_FTRUNCATE=1    truncating a file fails with EIO
 *   FAULT_NO_TMPFILE=1   the file system can't make unnamed files (O_TMPFILE: EOPNOTSUPP)
 *   FAULT_SLOW_COPY=N    each in-kernel copy waits N ms and copies at most 64 KiB
 *   FAULT_FSYNC=1        syncing a file fails with EIO
 *   FAULT_RENAME=1       renaming a file fails with EIO
 *   FAULT_NO_DUP=1       no second descriptor can be had for an open file: fcntl's
 *                        F_DUPFD and F_DUPFD_CLOEXEC, dup, dup2 and dup3 fail with EMFILE
 *   FAULT_PLANT=NAME     right before the first link, linkat, rename or renameat2 to a
 *                        name whose last component is NAME, a file holding "planted\n"
 *                        is created there, as by another process
 *   FAULT_PLANT_TO=PATH  what is planted is a symbolic link to PATH instead
 *   FAULT_PROBE=HOW      the listing's probe goes wrong: crash (a segmentation fault),
 *                        spin (a loop without end), alloc (memory without bound),
 *                        syscall (opens a file), stall (waits a minute before probing);
 *                        or a stand-in for a probe that hostile bytes took over, once
 *                        its filter is in force: steal (reads the descriptor
 *                        FAULT_PROBE_FD names, 7 by default, into the label), map (maps
 *                        that descriptor privately and copies its first bytes into the
 *                        label), scribble (writes into descriptor 7's file through a
 *                        shared mapping), share (makes a shared writable mapping, and
 *                        says so in the label), nonsense (answers with a number too
 *                        large for any int, and ends), refuse (answers as if the
 *                        system had refused its filter, as the probe once did), hwpoison
 *                        (madvise with MADV_HWPOISON), environ (puts the environment the
 *                        listing started with, read from memory, into the label), memory
 *                        (looks through the child's private writable memory for the
 *                        markers in FAULT_PROBE_SEEK, separated by colons, and puts
 *                        those it finds into the label), abort (abort() inside the library)
 *   FAULT_PROBE_IN=magic the fault strikes in libmagic rather than in libblkid
 *   FAULT_PROBE_AT=N     only for a partition that starts at N (and holds 1 KiB or more)
 *   FAULT_SECCOMP=1      the system refuses system-call filters (ENOSYS)
 *   FAULT_CLOSE_RANGE=1  close_range fails with ENOSYS, as on kernels before 5.9
 *   FAULT_CLOCK_SPEED=N  the monotonic clock runs N times as fast, and poll waits
 *                        N times less
 *   FAULT_FORK_LIMIT=N   fork fails with EAGAIN while N children are running
 *   FAULT_SHRINK=N       the first in-kernel copy, or the first look for data, cuts
 *                        the file it reads from to N bytes first
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static long read_at = -1, short_read, short_write, alloc_size = -1;
static const char* close_name;
static long close_range_fails, probe_fd = 7;
static long unlink_fails, unlink_keeps, seccomp_fails, clock_speed, devnull_fails, ftruncate_fails,
    tmpfile_fails, slow_copy, fsync_fails, rename_fails, dup_fails;
static const char *plant_name, *plant_to;
static long long probe_at = -1;
static long fork_limit, children;
static long long shrink_to = -1;
static char** first_environ;

static long number(const char* var, long otherwise)
{
    const char* v = getenv(var);
    return v ? strtol(v, NULL, 10) : otherwise;
}

__attribute__((constructor)) static void setup(void)
{
    read_at = number("FAULT_READ_AT", -1);
    short_read = number("FAULT_SHORT_READ", 0);
    short_write = number("FAULT_SHORT_WRITE", 0);
    alloc_size = number("FAULT_ALLOC", -1);
    close_name = getenv("FAULT_CLOSE");
    const char* unlink_how = getenv("FAULT_UNLINK");
    unlink_keeps = unlink_how && strcmp(unlink_how, "keep") == 0;
    unlink_fails = !unlink_keeps && number("FAULT_UNLINK", 0);
    seccomp_fails = number("FAULT_SECCOMP", 0);
    clock_speed = number("FAULT_CLOCK_SPEED", 1);
    devnull_fails = number("FAULT_NO_DEVNULL", 0);
    ftruncate_fails = number("FAULT_FTRUNCATE", 0);
    tmpfile_fails = number("FAULT_NO_TMPFILE", 0);
    slow_copy = number("FAULT_SLOW_COPY", 0);
    fsync_fails = number("FAULT_FSYNC", 0);
    rename_fails = number("FAULT_RENAME", 0);
    dup_fails = number("FAULT_NO_DUP", 0);
    plant_name = getenv("FAULT_PLANT");
    plant_to = getenv("FAULT_PLANT_TO");
    probe_at = number("FAULT_PROBE_AT", -1);
    fork_limit = number("FAULT_FORK_LIMIT", 0);
    shrink_to = number("FAULT_SHRINK", -1);
    close_range_fails = number("FAULT_CLOSE_RANGE", 0);
    probe_fd = number("FAULT_PROBE_FD", 7);
    first_environ = environ;
}

pid_t fork(void)
{
    static pid_t (*real_fork)(void);
    if (!real_fork)
        real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    if (fork_limit > 0 && children >= fork_limit) {
        errno = EAGAIN;
        return -1;
    }
    const pid_t pid = real_fork();
    if (pid > 0)
        children++;
    if (pid == 0)
        children = 0;
    return pid;
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    const pid_t r = (pid_t)syscall(SYS_wait4, pid, status, options, NULL);
    if (r > 0 && children > 0)
        children--;
    return r;
}

/* Cuts the file behind fd to FAULT_SHRINK bytes, once. */
static void shrink_once(int fd)
{
    char proc[64], path[4096];
    if (shrink_to < 0)
        return;
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, path, sizeof path - 1);
    if (n > 0) {
        path[n] = 0;
        truncate(path, shrink_to);
    }
    shrink_to = -1;
}

off_t lseek64(int fd, off_t at, int whence)
{
    if (whence == SEEK_DATA)
        shrink_once(fd);
    return (off_t)syscall(SYS_lseek, fd, at, whence);
}

off_t lseek(int fd, off_t at, int whence) { return lseek64(fd, at, whence); }

ssize_t read(int fd, void* buf, size_t len)
{
    if (short_read > 0 && fd > 2 && len > (size_t)short_read && lseek(fd, 0, SEEK_CUR) >= 1928)
        len = (size_t)short_read;
    if (read_at >= 0 && fd > 2 && lseek(fd, 0, SEEK_CUR) + (off_t)len > read_at) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len)
{
    if (short_write > 0 && fd > 2 && len > (size_t)short_write)
        len = (size_t)short_write;
    return syscall(SYS_write, fd, buf, len);
}

int unlink(const char* path)
{
    if (unlink_fails) {
        errno = EACCES;
        return -1;
    }
    if (unlink_keeps)
        return 0;
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

/* The tool is built with 64-bit file offsets, so every open() it makes is open64(). */
int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (devnull_fails && strcmp(path, "/dev/null") == 0) {
        errno = ENOENT;
        return -1;
    }
    if (tmpfile_fails && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int ftruncate(int fd, off_t len)
{
    if (ftruncate_fails) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_ftruncate, fd, len);
}

int ftruncate64(int fd, off64_t len) { return ftruncate(fd, len); }

/* Whether a file name is one FAULT_CLOSE means: the name itself, or the new
 * file written for it under a name of its own (.NAME.XXXXXXXX). */
static int close_name_is(const char* base)
{
    const size_t len = strlen(close_name);
    return strcmp(base, close_name) == 0 ||
           (base[0] == '.' && strncmp(base + 1, close_name, len) == 0 && base[len + 1] == '.');
}

/* Whether the file open as fd has a name FAULT_CLOSE means. An unnamed file
 * linked to a name while open still shows as unnamed ("#12345 (deleted)"),
 * so its folder is searched for a name of the same file. */
static int close_fails(int fd)
{
    char proc[64], path[4096];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(proc, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = 0;
    char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (close_name_is(base))
        return 1;
    struct stat st;
    if (!slash || base[0] != '#' || !strstr(base, " (deleted)") || fstat(fd, &st) != 0)
        return 0;
    *slash = 0;
    DIR* dir = opendir(slash == path ? "/" : path);
    int found = 0;
    for (const struct dirent* e; dir && !found && (e = readdir(dir));) {
        struct stat named;
        found = close_name_is(e->d_name) &&
                fstatat(dirfd(dir), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    }
    if (dir)
        closedir(dir);
    return found;
}

int close(int fd)
{
    const int fail = close_name && close_fails(fd);
    int rc = (int)syscall(SYS_close, fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return rc;
}

#ifndef FAULT_NO_ALLOC
void* malloc(size_t size)
{
    if (alloc_size >= 0 && size == (size_t)alloc_size) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
#endif

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags)
{
    if (slow_copy > 0) {
        const struct timespec pause = {slow_copy / 1000, slow_copy % 1000 * 1000000};
        nanosleep(&pause, NULL);
        if (len > 65536)
            len = 65536;
    }
    shrink_once(in);
    const off_t from = in_off ? *in_off : lseek(in, 0, SEEK_CUR);
    if (read_at >= 0 && from + (off_t)len > read_at) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_copy_file_range, in, in_off, out, out_off, len, flags);
}

/* The other in-kernel copy, which reads as copy_file_range does. */
ssize_t sendfile64(int out, int in, off64_t* in_off, size_t len)
{
    const off_t from = in_off ? *in_off : lseek(in, 0, SEEK_CUR);
    if (read_at >= 0 && from + (off_t)len > read_at) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_sendfile, out, in, in_off, len);
}

ssize_t sendfile(int out, int in, off_t* in_off, size_t len)
{
    return sendfile64(out, in, (off64_t*)in_off, len);
}

int fsync(int fd)
{
    if (fsync_fails) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

/* What FAULT_PLANT puts at `to`, where its last component is the name, once. */
static void plant_at(const char* to)
{
    const char* base = strrchr(to, '/');
    base = base ? base + 1 : to;
    if (!plant_name || strcmp(base, plant_name) != 0)
        return;
    plant_name = NULL;
    if (plant_to) {
        syscall(SYS_symlinkat, plant_to, AT_FDCWD, to);
        return;
    }
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, "planted\n", 8);
        syscall(SYS_close, fd);
    }
}

int rename(const char* from, const char* to)
{
    plant_at(to);
    if (rename_fails) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    plant_at(to);
    return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    plant_at(to);
    return (int)syscall(SYS_linkat, from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

/* The descriptor calls, passed on to glibc's own unless FAULT_NO_DUP refuses
 * them; found before any probe's filter forbids the system calls a lookup
 * may make, or on the first call where one comes before the constructors
 * (from a sanitizer's start, say). fcntl's argument is an int or a pointer,
 * which glibc reads as a pointer too. */
static int (*real_fcntl)(int, int, ...), (*real_fcntl64)(int, int, ...);
static int (*real_dup)(int), (*real_dup2)(int, int), (*real_dup3)(int, int, int);

__attribute__((constructor)) static void find_descriptor_calls(void)
{
    real_fcntl = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    real_fcntl64 = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
    real_dup = (int (*)(int))dlsym(RTLD_NEXT, "dup");
    real_dup2 = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
    real_dup3 = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
}

/* Whether the call may go ahead: the real functions are known, and a
 * second descriptor is to be had where `dups` says the call makes one. */
static int allowed(int dups)
{
    if (!real_dup3)
        find_descriptor_calls();
    if (dup_fails && dups) {
        errno = EMFILE;
        return 0;
    }
    return 1;
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return allowed(cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) ? real_fcntl(fd, cmd, arg) : -1;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return allowed(cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) ? real_fcntl64(fd, cmd, arg) : -1;
}

int dup(int fd) { return allowed(1) ? real_dup(fd) : -1; }

int dup2(int fd, int to) { return allowed(1) ? real_dup2(fd, to) : -1; }

int dup3(int fd, int to, int flags) { return allowed(1) ? real_dup3(fd, to, flags) : -1; }

/* close_range as kernels before 5.9 lack it. glibc's own is the bare system
 * call, and nothing else in glibc calls it. */
int close_range(unsigned first, unsigned last, int flags)
{
    if (close_range_fails) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_close_range, first, last, flags);
}

/* The system-call filter, refused as a kernel or an emulator without seccomp would. */
int seccomp_load(void* ctx)
{
    static int (*real_load)(void*);
    if (seccomp_fails)
        return -ENOSYS;
    if (!real_load)
        real_load = (int (*)(void*))dlsym(RTLD_NEXT, "seccomp_load");
    return real_load(ctx);
}

/* A clock that runs fast, so that the listing's time limits come sooner. */
int clock_gettime(clockid_t id, struct timespec* ts)
{
    static long long first_ns = -1;
    const int rc = (int)syscall(SYS_clock_gettime, id, ts);
    if (rc != 0 || clock_speed <= 1 || id != CLOCK_MONOTONIC)
        return rc;
    const long long ns = ts->tv_sec * 1000000000LL + ts->tv_nsec;
    if (first_ns < 0)
        first_ns = ns;
    const long long fast = first_ns + (ns - first_ns) * clock_speed;
    ts->tv_sec = fast / 1000000000LL;
    ts->tv_nsec = fast % 1000000000LL;
    return rc;
}

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    if (clock_speed > 1 && timeout > 0)
        timeout = timeout / (int)clock_speed + 1;
    return (int)syscall(SYS_poll, fds, n, timeout);
}

/* The probe's library calls, from the listing's child process. The library's
 * own functions are found before any probe starts, since looking them up may
 * take system calls that the probe's filter forbids. */
typedef struct blkid_struct_probe* blkid_probe;
typedef struct magic_set* magic_t;
static int (*real_set_device)(blkid_probe, int, long long, long long);
static int (*real_safeprobe)(blkid_probe);
static int (*real_lookup_value)(blkid_probe, const char*, const char**, size_t*);
static const char* (*real_magic_buffer)(magic_t, const void*, size_t);

__attribute__((constructor)) static void find_library(void)
{
    real_set_device =
        (int (*)(blkid_probe, int, long long, long long))dlsym(RTLD_NEXT, "blkid_probe_set_device");
    real_safeprobe = (int (*)(blkid_probe))dlsym(RTLD_NEXT, "blkid_do_safeprobe");
    real_lookup_value = (int (*)(blkid_probe, const char*, const char**, size_t*))dlsym(
        RTLD_NEXT, "blkid_probe_lookup_value");
    real_magic_buffer = (const char* (*)(magic_t, const void*, size_t))dlsym(RTLD_NEXT, "magic_buffer");
}

/* What FAULT_PROBE asks for, worked out beforehand too: a sanitizer's
 * interceptor of strcmp may look up its caller's module through /proc. */
enum {
    probe_sound,
    probe_crash,
    probe_spin,
    probe_alloc,
    probe_syscall,
    probe_stall,
    probe_steal,
    probe_scribble,
    probe_share,
    probe_nonsense,
    probe_refuse,
    probe_hwpoison,
    probe_environ,
    probe_abort,
    probe_map,
    probe_memory,
};
static int probe_fault, fault_in_magic;
/* FAULT_PROBE_SEEK with each byte inverted: the memory stand-in is not to
 * find the markers in the shim's own memory. */
static unsigned char seek[256];

__attribute__((constructor)) static void read_probe_fault(void)
{
    static const char* names[] = {"",        "crash",    "spin",  "alloc",    "syscall", "stall",
                                  "steal",   "scribble", "share", "nonsense", "refuse",  "hwpoison",
                                  "environ", "abort",    "map",   "memory"};
    const char* probe_how = getenv("FAULT_PROBE");
    for (int i = 1; probe_how && i < (int)(sizeof names / sizeof *names); i++)
        if (strcmp(probe_how, names[i]) == 0)
            probe_fault = i;
    const char* where = getenv("FAULT_PROBE_IN");
    fault_in_magic = where && strcmp(where, "magic") == 0;
    const char* markers = getenv("FAULT_PROBE_SEEK");
    for (size_t i = 0; markers && markers[i] && i + 1 < sizeof seek; i++)
        seek[i] = (unsigned char)(markers[i] ^ 0xff);
}

/* The partition being probed, where the probe's device was set, and the
 * answer pipe, found while system calls are still allowed. */
static long long probing_at = -1;
static int answer_fd = -1;
static char label[256];

/* The fault this probe is to meet in this library: none unless
 * FAULT_PROBE_AT is its start. */
static int fault_of(int in_magic)
{
    if (in_magic != fault_in_magic)
        return probe_sound;
    return probe_at < 0 || probing_at == probe_at ? probe_fault : probe_sound;
}

/* The child's private writable mappings, as the listing's own wipe sees
 * them (none over 64 MiB, not the kernel's), for the memory stand-in. */
static struct {
    unsigned long from, to;
} writable[1024];
static int writables;

static void list_writable(void)
{
    static char maps[1 << 17];
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY);
    size_t got = 0;
    for (long n = 1; fd >= 0 && n > 0 && got + 1 < sizeof maps; got += (size_t)n)
        if ((n = syscall(SYS_read, fd, maps + got, sizeof maps - 1 - got)) < 0)
            n = 0;
    syscall(SYS_close, fd);
    maps[got] = 0;
    for (char* line = maps; *line && writables < (int)(sizeof writable / sizeof *writable);) {
        char* eol = strchr(line, '\n');
        if (eol)
            *eol = 0;
        unsigned long from, to;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s", &from, &to, perms) == 3 && perms[0] == 'r' && perms[1] == 'w' &&
            perms[3] == 'p' && to - from <= (64UL << 20) && !strstr(line, "[vvar") &&
            !strstr(line, "[vsyscall]")) {
            writable[writables].from = from;
            writable[writables++].to = to;
        }
        line = eol ? eol + 1 : line + strlen(line);
    }
}

/* Whether the marker of `len` bytes at `at` in seek lies at p. */
static int marker_at(const unsigned char* p, const unsigned char* end, size_t at, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (p + i >= end || p[i] != (seek[at + i] ^ 0xff))
            return 0;
    return 1;
}

/* The markers found in the mappings listed before, into the label. */
static void seek_markers(void)
{
    const unsigned char colon = ':' ^ 0xff;
    size_t at[16], len[16];
    int found[16] = {0}, markers = 0;
    for (size_t i = 0; seek[i] && markers < 16; markers++) {
        at[markers] = i;
        while (seek[i] && seek[i] != colon)
            i++;
        len[markers] = i - at[markers];
        if (seek[i])
            i++;
    }
    for (int r = 0; r < writables; r++) {
        const unsigned char* end = (const unsigned char*)writable[r].to;
        for (const unsigned char* p = (const unsigned char*)writable[r].from; p < end; p++)
            for (int m = 0; m < markers; m++)
                if (!found[m] && len[m] && *p == (seek[at[m]] ^ 0xff) && marker_at(p, end, at[m], len[m]))
                    found[m] = 1;
    }
    size_t out = 0;
    for (int m = 0; m < markers; m++)
        for (size_t i = 0; found[m] && i <= len[m] && out + 1 < sizeof label; i++)
            label[out++] = i < len[m] ? (char)(seek[at[m] + i] ^ 0xff) : ' ';
    label[out > 0 ? out - 1 : 0] = 0;
}

int blkid_probe_set_device(blkid_probe pr, int fd, long long off, long long size)
{
    const int rc = real_set_device(pr, fd, off, size);
    probing_at = off;
    for (int k = 3; k < 64; k++) {
        struct stat st;
        if (fstat(k, &st) == 0 && S_ISFIFO(st.st_mode))
            answer_fd = k;
    }
    if (probe_fault == probe_memory)
        list_writable();
    if (fault_of(0) == probe_stall)
        sleep(60);
    return rc;
}

int blkid_probe_lookup_value(blkid_probe pr, const char* name, const char** data, size_t* len)
{
    if (label[0] && strcmp(name, "LABEL") == 0) {
        *data = label;
        if (len)
            *len = strlen(label) + 1;
        return 0;
    }
    return real_lookup_value(pr, name, data, len);
}

/* Goes wrong as FAULT_PROBE says; returns only where the probe may go on. */
static void go_wrong(int how)
{
    switch (how) {
    case probe_crash:
        // cppcheck-suppress nullPointer ; the crash is the point
        *(volatile int*)0 = 1;
        break;
    case probe_spin:
        for (volatile unsigned i = 0;; i++)
            ;
    case probe_alloc:
        // Until not even a small block is left.
        for (size_t block = 1 << 20; block >= 16; block /= 16)
            for (char* p; (p = malloc(block));)
                memset(p, 1, block);
        return;
    case probe_syscall: syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); break;
    case probe_steal: {
        const long n = syscall(SYS_read, probe_fd, label, sizeof label - 1);
        label[n > 0 ? n : 0] = 0;
        break;
    }
    case probe_map: {
        const char* p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, (int)probe_fd, 0);
        for (size_t i = 0; p != MAP_FAILED && i + 1 < sizeof label && p[i]; i++)
            label[i] = p[i];
        break;
    }
    case probe_memory: seek_markers(); break;
    case probe_scribble: {
        char* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 7, 0);
        if (p != MAP_FAILED)
            memcpy(p, "SCRIBBLED", 9);
        break;
    }
    case probe_share: {
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no descriptor
        char* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            strcpy(label, "shared mapping made");
        break;
    }
    case probe_nonsense: {
        // Six fields, the first a number that no int holds.
        static const char answer[] = "999999999999\0"
                                     "0\0"
                                     "0\0"
                                     "ext4\0"
                                     "\0";
        syscall(SYS_write, answer_fd, answer, sizeof answer);
        syscall(SYS_exit_group, 0);
    }
    case probe_refuse: {
        static const char answer[] = "refused\0"
                                     "38";
        syscall(SYS_write, answer_fd, answer, sizeof answer);
        syscall(SYS_exit_group, 0);
    }
    case probe_hwpoison: {
        static char page[8192];
        syscall(SYS_madvise, (void*)(((unsigned long)page + 4095) & ~4095UL), 4096, MADV_HWPOISON);
        break;
    }
    case probe_environ: {
        size_t at = 0;
        for (char** e = first_environ; e && *e && at + 1 < sizeof label; e++)
            for (const char* c = *e; *c && at + 1 < sizeof label; c++)
                label[at++] = *c;
        label[at] = 0;
        break;
    }
    case probe_abort: abort();
    }
}

int blkid_do_safeprobe(blkid_probe pr)
{
    const int how = fault_of(0);
    go_wrong(how);
    if (how == probe_alloc) {
        errno = ENOMEM;
        return -1;
    }
    return real_safeprobe(pr);
}

const char* magic_buffer(magic_t ms, const void* buf, size_t len)
{
    go_wrong(fault_of(1));
    return real_magic_buffer(ms, buf, len);
}
