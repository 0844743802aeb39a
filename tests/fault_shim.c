/* fault_shim.c - preloaded into the tool by the tests to make system calls fail
 * or fall short on demand. Each fault is off unless its variable is set:
 *   FAULT_READ_AT=N      a read that would reach file position N fails with EIO
 *   FAULT_SHORT_READ=N   a read past the header returns at most N bytes
 *   FAULT_SHORT_WRITE=N  a write takes at most N bytes
 *   FAULT_CLOSE=NAME     closing the file NAME (its last path component) fails with EIO
 *   FAULT_UNLINK=1       removing a file fails with EACCES
 *   FAULT_ALLOC=N        an allocation of exactly N bytes fails
 *   FAULT_NO_DEVNULL=1   opening /dev/null fails with ENOENT
 *   FAULT_FTRUNCATE=1    truncating a file fails with EIO
 *   FAULT_NO_TMPFILE=1   the file system can't make unnamed files (O_TMPFILE: EOPNOTSUPP)
 *   FAULT_SLOW_COPY=N    each in-kernel copy waits N ms and copies at most 64 KiB
 *   FAULT_FSYNC=1        syncing a file fails with EIO
 *   FAULT_RENAME=1       renaming a file fails with EIO
 *   FAULT_PROBE=HOW      the listing's probe goes wrong: crash (a segmentation fault),
 *                        spin (a loop without end), alloc (memory without bound),
 *                        syscall (opens a file), stall (waits a minute before probing)
 *   FAULT_PROBE_AT=N     only for a partition that starts at N (and holds 1 KiB or more)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static long read_at = -1, short_read, short_write, alloc_size = -1;
static const char* close_name;
static long unlink_fails, devnull_fails, ftruncate_fails, tmpfile_fails, slow_copy, fsync_fails, rename_fails;
static long long probe_at = -1;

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
    unlink_fails = number("FAULT_UNLINK", 0);
    devnull_fails = number("FAULT_NO_DEVNULL", 0);
    ftruncate_fails = number("FAULT_FTRUNCATE", 0);
    tmpfile_fails = number("FAULT_NO_TMPFILE", 0);
    slow_copy = number("FAULT_SLOW_COPY", 0);
    fsync_fails = number("FAULT_FSYNC", 0);
    rename_fails = number("FAULT_RENAME", 0);
    probe_at = number("FAULT_PROBE_AT", -1);
}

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
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

/* The tool is built with 64-bit file offsets, so every open() it makes is open64(). */
int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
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

int close(int fd)
{
    int fail = 0;
    if (close_name) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = 0;
            const char* base = strrchr(path, '/');
            fail = strcmp(base ? base + 1 : path, close_name) == 0;
        }
    }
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
    const off_t from = in_off ? *in_off : lseek(in, 0, SEEK_CUR);
    if (read_at >= 0 && from + (off_t)len > read_at) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_copy_file_range, in, in_off, out, out_off, len, flags);
}

int fsync(int fd)
{
    if (fsync_fails) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

int rename(const char* from, const char* to)
{
    if (rename_fails) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

/* The probe's library calls, from the listing's child process. The library's
 * own functions are found before any probe starts, since looking them up may
 * take system calls that the probe's filter forbids. */
typedef struct blkid_struct_probe* blkid_probe;
static long long (*real_get_offset)(blkid_probe);
static int (*real_set_device)(blkid_probe, int, long long, long long);
static int (*real_safeprobe)(blkid_probe);

__attribute__((constructor)) static void find_library(void)
{
    real_get_offset = (long long (*)(blkid_probe))dlsym(RTLD_NEXT, "blkid_probe_get_offset");
    real_set_device =
        (int (*)(blkid_probe, int, long long, long long))dlsym(RTLD_NEXT, "blkid_probe_set_device");
    real_safeprobe = (int (*)(blkid_probe))dlsym(RTLD_NEXT, "blkid_do_safeprobe");
}

/* What FAULT_PROBE asks for, worked out beforehand too: a sanitizer's
 * interceptor of strcmp may look up its caller's module through /proc. */
enum { probe_sound, probe_crash, probe_spin, probe_alloc, probe_syscall, probe_stall };
static int probe_fault;

__attribute__((constructor)) static void read_probe_fault(void)
{
    static const char* names[] = {"", "crash", "spin", "alloc", "syscall", "stall"};
    const char* probe_how = getenv("FAULT_PROBE");
    for (int i = 1; probe_how && i < 6; i++)
        if (strcmp(probe_how, names[i]) == 0)
            probe_fault = i;
}

/* The fault this probe is to meet: none unless FAULT_PROBE_AT is its start. */
static int fault_of(blkid_probe pr)
{
    return probe_at < 0 || real_get_offset(pr) == probe_at ? probe_fault : probe_sound;
}

int blkid_probe_set_device(blkid_probe pr, int fd, long long off, long long size)
{
    const int rc = real_set_device(pr, fd, off, size);
    if (fault_of(pr) == probe_stall)
        sleep(60);
    return rc;
}

int blkid_do_safeprobe(blkid_probe pr)
{
    switch (fault_of(pr)) {
    case probe_crash:
        // cppcheck-suppress nullPointer ; the crash is the point
        *(volatile int*)0 = 1;
        break;
    case probe_spin:
        for (volatile unsigned i = 0;; i++)
            ;
    case probe_alloc:
        for (;;) {
            char* p = malloc(1 << 20);
            if (!p) {
                errno = ENOMEM;
                return -1;
            }
            memset(p, 1, 1 << 20);
        }
    case probe_syscall: syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); break;
    }
    return real_safeprobe(pr);
}
