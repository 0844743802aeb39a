// sandbox.cpp - a probe's child confined: its streams, core dumps, environment and capabilities gone, its
// limits set, its descriptors closed, its system calls filtered
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

sandbox_failure set_limit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit lim{soft, hard};
    if (setrlimit(resource, &lim) != 0)
        return {"limits", errno};
    return {};
}

bool close_between(unsigned first, unsigned last) { return first > last || close_range(first, last, 0) == 0; }

// Where close_range is refused (kernels before 5.9, container profiles that
// forbid it). The soft limit on descriptors is no bound: one inherited from
// above it, or opened before the limit was lowered, is open all the same.
void close_all_but(unsigned lo, unsigned hi)
{
    const auto keep = [&](unsigned fd) { return fd < 3 || fd == lo || fd == hi; };
    if (DIR* dir = opendir("/proc/self/fd")) {
        std::vector<unsigned> open_fds;
        const auto own = static_cast<unsigned>(dirfd(dir));
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent* e = readdir(dir)) {
            unsigned fd = 0;
            const char* end = e->d_name + std::strlen(e->d_name);
            const auto [stop, err] = std::from_chars(e->d_name, end, fd);
            if (err == std::errc() && stop == end && fd != own && !keep(fd))
                open_fds.push_back(fd);
        }
        closedir(dir);
        for (const unsigned fd : open_fds)
            close(static_cast<int>(fd));
        return;
    }
    // No /proc to ask: every descriptor up to the hard limit, the most that
    // the process could have raised its soft limit to.
    rlimit lim{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_max : rlim_t{1} << 20;
    for (rlim_t fd = 3; fd <= std::min<rlim_t>(last, ~0U >> 1); fd++)
        if (!keep(static_cast<unsigned>(fd)))
            close(static_cast<int>(fd));
}

} // namespace

sandbox_failure isolate()
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        const int err = errno;
        for (int k = 0; k <= 2; k++)
            close(k);
        return {"/dev/null", err};
    }
    for (int k = 0; k <= 2; k++)
        dup2(null, k);
    if (const sandbox_failure f = set_limit(RLIMIT_CORE, 0, 0); f.step)
        return f;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // clearenv alone would leave the strings where they lie.
    for (char** var = environ; var && *var; var++)
        explicit_bzero(*var, std::strlen(*var));
    clearenv();
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &hdr, none) != 0)
        return {"dropping capabilities", errno};
    return {};
}

// Every descriptor the listing was started with, or opened, would otherwise
// stay open in the child: a taken-over probe could read or map them.
void keep_only(int a, int b)
{
    const auto lo = static_cast<unsigned>(std::min(a, b));
    const auto hi = static_cast<unsigned>(std::max(a, b));
    if (!close_between(3, lo - 1) || !close_between(lo + 1, hi - 1) || !close_between(hi + 1, ~0U))
        close_all_but(lo, hi);
}

sandbox_failure limit(bool memory)
{
    if (const sandbox_failure f = set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1); f.step || !memory)
        return f;
    return set_limit(RLIMIT_DATA, memory_limit, memory_limit);
}

sandbox_failure stop_writing() { return set_limit(RLIMIT_FSIZE, 0, 0); }

int install_filter(int part, int expanded, int answer)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        return errno ? errno : ENOSYS;
    int rc = 0;
    const auto allow = [&](int nr, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (rc == 0)
            rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()),
                                        args.begin());
    };
    const auto arg_is = [](unsigned k, scmp_datum_t v) { return scmp_arg_cmp{k, SCMP_CMP_EQ, v, 0}; };
    const auto fd_is = [&](int fd) { return arg_is(0, static_cast<scmp_datum_t>(fd)); };
    const scmp_arg_cmp no_exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
    // Calls that don't exist on this machine (_llseek, mmap2 and
    // clock_gettime64 on 64-bit ones) are left out by the library.
    std::vector<int> readable = {part};
    if (expanded >= 0 && expanded != part)
        readable.push_back(expanded);
    for (const int fd : readable)
        for (const int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(_llseek)})
            allow(nr, {fd_is(fd)});
    allow(SCMP_SYS(write), {fd_is(answer)});
    for (const int nr :
         {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(exit), SCMP_SYS(exit_group),
          SCMP_SYS(clock_gettime), SCMP_SYS(clock_gettime64), SCMP_SYS(gettimeofday), SCMP_SYS(time),
          SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid), SCMP_SYS(gettid)})
        allow(nr);
    // Only the advice that the C library's allocator and a sanitizer's give
    // (which keeps its shadow out of core dumps): other advice (MADV_HWPOISON,
    // MADV_SOFT_OFFLINE) reaches far into the kernel.
    for (const int advice : {MADV_NORMAL, MADV_DONTNEED, MADV_FREE, MADV_WILLNEED, MADV_HUGEPAGE,
                             MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP})
        allow(SCMP_SYS(madvise), {arg_is(2, static_cast<scmp_datum_t>(advice))});
    // glibc's own locks: where one is contended, or where the allocator has
    // more than one arena (as on a machine of many cores) and runs out of
    // memory, it waits or wakes on a private futex, even in a child of one
    // thread. Only those two operations; no other futex reaches the kernel's
    // shared or priority-inheritance paths.
    for (const int op : {FUTEX_WAIT_PRIVATE, FUTEX_WAKE_PRIVATE})
        allow(SCMP_SYS(futex), {arg_is(1, static_cast<scmp_datum_t>(op))});
    // abort() in a library: the child may send itself SIGABRT, and so ends as
    // the crash it is.
    allow(SCMP_SYS(tgkill), {arg_is(0, static_cast<scmp_datum_t>(getpid())), arg_is(2, SIGABRT)});
    allow(SCMP_SYS(mprotect), {no_exec});
#if defined(__s390__)
    // Here mmap takes its arguments through a pointer, out of the filter's
    // sight: it fails instead, and the C library's allocator takes its memory
    // with brk. So no mapping is made after the filter, and none is executable
    // or shared but those the child had before it.
    if (rc == 0)
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOMEM), SCMP_SYS(mmap), 0);
#else
    const scmp_arg_cmp private_map = SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, 0);
    // Memory of its own (no descriptor, -1) or what it may read: any other
    // file mapped could be read around the rule on read. The kernel takes the
    // descriptor from the register's low 32 bits, whatever lies above them.
    constexpr scmp_datum_t low_half = 0xffffffff;
    readable.push_back(-1);
    for (const int nr : {SCMP_SYS(mmap), SCMP_SYS(mmap2)})
        for (const int own : readable)
            allow(nr, {no_exec, private_map,
                       SCMP_A4(SCMP_CMP_MASKED_EQ, low_half, static_cast<std::uint32_t>(own))});
#endif
    if (rc == 0)
        rc = seccomp_load(ctx);
    seccomp_release(ctx);
    return -rc;
}
