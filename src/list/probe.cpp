// probe.cpp - running libblkid and libmagic on a partition's bytes in a contained child
#include "probe.h"

#include "answer.h"
#include "io.h"
#include "sparse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <magic.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The compiled magic database, built into the listing (magic_db.S). Writable:
// on a machine of the other byte order libmagic swaps it in place.
extern "C" unsigned char tarnifex_magic_db[];
extern "C" const unsigned char tarnifex_magic_db_end[];

namespace {

// A real probe takes milliseconds; these only stop one that has gone wrong.
constexpr int cpu_seconds = 2;
constexpr int wall_seconds = 5;
constexpr rlim_t memory_limit = rlim_t{256} << 20;
// libmagic sees the partition's first bytes: enough for every format that
// says what it is near its start (ext4's superblock at 1 KiB, ISO 9660 at
// 32 KiB), few enough that a listing reads little of a large image.
constexpr std::int64_t magic_bytes = 64 << 10;
// libblkid reads a whole KiB around a signature, so in a region shorter than
// that it finds nothing, not even the partition table in a lone first sector.
// Such a partition is probed as a copy padded with zeros.
constexpr std::int64_t min_region = 1024;
// Of a sparse image's expanded bytes, libblkid sees the first and the last
// MiB, where file systems and volume signatures lie, and holes between: the
// child writes no more than that, however large the image expands.
constexpr std::int64_t expanded_window = std::int64_t{1} << 20;
// Places kept to restart a walk of the chunk table, so that reading the
// expanded image's end walks a few chunks, not the whole table again.
constexpr std::size_t sparse_marks = 1024;
// How the child ends when it could not even start probing.
constexpr int setup_status = 3;

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TARNIFEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNIFEX_ASAN 1
#endif
#endif
#ifdef TARNIFEX_ASAN
// The sanitizer's shadow memory counts as data: a limit would stop every probe.
constexpr bool limit_memory = false;
#else
constexpr bool limit_memory = true;
#endif

magic_t magic;

// The child reports a failed step of its set-up, then ends.
[[noreturn]] void setup_failed(int answer, const char* step, int err)
{
    const std::string out = encode(section::setup, {step, std::to_string(err)});
    write_full(answer, out.data(), out.size());
    _exit(setup_status);
}

void set_limit(int answer, int resource, rlim_t soft, rlim_t hard)
{
    const rlimit lim{soft, hard};
    if (setrlimit(resource, &lim) != 0)
        setup_failed(answer, "limits", errno);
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

// Every descriptor the listing was started with, or opened, would otherwise
// stay open in the child: a taken-over probe could read or map them.
void keep_only(int a, int b)
{
    const auto lo = static_cast<unsigned>(std::min(a, b));
    const auto hi = static_cast<unsigned>(std::max(a, b));
    if (!close_between(3, lo - 1) || !close_between(lo + 1, hi - 1) || !close_between(hi + 1, ~0U))
        close_all_but(lo, hi);
}

// The filter, the same for every probe and for the check of whether the
// system takes one: read, seek and map the partition and a sparse image's
// expanded bytes (-1 where there are none), manage memory (never
// executable, never shared, no other file mapped), read the clock, write to
// the answer pipe, end, and abort. Any other system call, or any other
// argument, ends the child at once. Returns the errno of the system's
// refusal, or 0 when the filter is in force; a rule that can't be added is a
// refusal too, never a weaker filter.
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

// The image opened anew, with a file position of its own: libblkid seeks and
// reads, and probes running side by side would otherwise move one another's
// position. -1 where it can't be (no /proc). Without O_NONBLOCK, opening a
// named pipe whose writer has gone would wait for ever.
int reopen(int image)
{
    return open(("/proc/self/fd/" + std::to_string(image)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// The partition's first bytes, for libmagic.
std::vector<char> head_of(int image, std::int64_t start, std::int64_t size)
{
    std::vector<char> head(static_cast<std::size_t>(std::min(size, magic_bytes)));
    for (std::size_t got = 0; got < head.size();) {
        const ssize_t n = pread(image, head.data() + got, head.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            head.resize(got);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return head;
}

// Memory held back while a library runs: one that used up all the rest (a
// hostile partition can make it) has failed, and the answer that says so
// needs a few small allocations of its own. Given back once the library
// returns, and taken again for the next.
constexpr std::size_t answer_reserve = 64 << 10;
void* reserve = nullptr;

void hold_reserve()
{
    if (!reserve)
        reserve = std::malloc(answer_reserve);
}

void release_reserve()
{
    std::free(reserve);
    reserve = nullptr;
}

std::string value(blkid_probe pr, const char* name)
{
    const char* data = nullptr;
    if (blkid_probe_lookup_value(pr, name, &data, nullptr) != 0 || !data)
        return "";
    return std::string(data).substr(0, max_value);
}

// libblkid's answer, as its section's fields.
std::vector<std::string> blkid_fields(blkid_probe pr)
{
    hold_reserve();
    errno = 0;
    const int rc = blkid_do_safeprobe(pr);
    const int err = errno;
    release_reserve();
    std::string type = value(pr, "TYPE");
    if (type.empty())
        type = value(pr, "PTTYPE");
    std::string uuid = value(pr, "UUID");
    if (uuid.empty())
        uuid = value(pr, "PTUUID");
    return {std::to_string(rc), std::to_string(err), type, value(pr, "LABEL"), uuid};
}

// libmagic's answer on the first bytes, as its section's fields.
std::vector<std::string> magic_fields(const std::vector<char>& head)
{
    hold_reserve();
    const char* text = magic ? magic_buffer(magic, head.data(), head.size()) : "";
    release_reserve();
    if (text)
        return {"0", std::string(text).substr(0, max_description)};
    return {"1", std::string(magic_error(magic) ? magic_error(magic) : "unknown").substr(0, max_value)};
}

// A probe's child, step by step; each step that fails says so and ends it.
struct child {
    int image;
    int answer;
    std::int64_t start;
    std::int64_t size;
    // The descriptor libblkid reads, and the region it reads of it.
    int fd = -1;
    std::vector<char> head{};
    blkid_probe pr = nullptr;
    // The partition's own bytes, unpadded, as the sparse reader reads them.
    part_bytes part{-1, 0, 0};
    // For a sparse image: its section, and where its table adds up, its
    // expanded bytes (a file of their size), their head and their probe.
    std::vector<std::string> sparse{};
    int expanded = -1;
    std::int64_t expanded_size = 0;
    std::vector<char> inner_head{};
    blkid_probe inner = nullptr;

    [[noreturn]] void fail(const char* step) const { setup_failed(answer, step, errno); }

    void send(section s, const std::vector<std::string>& fields) const
    {
        const std::string out = encode(s, fields);
        if (!write_full(answer, out.data(), out.size()))
            _exit(setup_status);
    }

    // Nothing the libraries or the C library say reaches the listing's
    // streams, no crash leaves a core file, and nothing of the user's
    // environment (a token, say) stays in the child's memory: clearenv alone
    // would leave the strings where they lie.
    void isolate() const
    {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) {
            const int err = errno;
            for (int k = 0; k <= 2; k++)
                close(k);
            errno = err;
            fail("/dev/null");
        }
        for (int k = 0; k <= 2; k++)
            dup2(null, k);
        set_limit(answer, RLIMIT_CORE, 0, 0);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        for (char** var = environ; var && *var; var++)
            explicit_bzero(*var, std::strlen(*var));
        clearenv();
        // Without root's capabilities, a system call does no more than an
        // ordinary user's would.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (syscall(SYS_capset, &hdr, none) != 0)
            fail("dropping capabilities");
    }

    // A descriptor of the partition of its own, or a copy of a small one
    // padded with zeros, and the partition's first bytes; every other
    // descriptor closed.
    void open_partition()
    {
        const std::int64_t held = size;
        head = head_of(image, start, size);
        const int own = reopen(image);
        fd = own >= 0 ? own : image;
        if (size < min_region) {
            char buf[min_region] = {};
            fd = memfd_create("partition", MFD_CLOEXEC);
            if (fd < 0 || pread(image, buf, static_cast<std::size_t>(size), start) != size ||
                !write_full(fd, buf, sizeof buf))
                fail("copying the partition");
            start = 0;
            size = min_region;
        }
        part = {fd, start, held};
        keep_only(fd, answer);
    }

    void limit() const
    {
        set_limit(answer, RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
        if (limit_memory)
            set_limit(answer, RLIMIT_DATA, memory_limit, memory_limit);
    }

    // The expanded bytes in pieces from `from` to `to`, written where they
    // lie; the first of them kept for libmagic.
    void copy_expanded(const sparse_table& t, std::int64_t from, std::int64_t to, std::vector<char>& buf)
    {
        for (std::int64_t at = from; at < to;) {
            const std::int64_t want = std::min(to - at, static_cast<std::int64_t>(buf.size()));
            const std::int64_t got = read_expanded(t, part, buf.data(), want, at);
            // Fewer than the table says: the image changed since it was read.
            if (got == 0)
                errno = EIO;
            if (got <= 0 || !pwrite_full(expanded, buf.data(), static_cast<std::size_t>(got), at))
                fail("expanding the sparse image");
            if (at == 0)
                inner_head.assign(buf.data(), buf.data() + std::min(got, magic_bytes));
            at += got;
        }
    }

    // Where the partition is an Android sparse image: its chunk table read
    // and checked, and where it adds up, its expanded image's first and last
    // MiB written into a file of the expanded size, holes between, for the
    // probes to find the file system inside.
    void expand()
    {
        if (!has_sparse_magic(part.fd, part.start, part.held))
            return;
        sparse_header h{};
        sparse_table t;
        std::string why;
        const bool header = read_sparse_header(part, h, why);
        if (header)
            read_sparse(part, t, why, sparse_marks);
        const auto told = [&](std::uint64_t n) { return header ? std::to_string(n) : ""; };
        sparse = {why.substr(0, max_value), told(h.block), told(h.chunks),
                  told(std::uint64_t{h.blocks} * h.block)};
        // An image of no blocks holds nothing to probe.
        if (!why.empty() || t.size == 0)
            return;
        expanded = memfd_create("expanded", MFD_CLOEXEC);
        if (expanded < 0 || ftruncate(expanded, t.size) != 0)
            fail("expanding the sparse image");
        expanded_size = t.size;
        std::vector<char> buf(static_cast<std::size_t>(std::min(t.size, expanded_window)));
        copy_expanded(t, 0, std::min(t.size, expanded_window), buf);
        copy_expanded(t, std::max(expanded_window, t.size - expanded_window), t.size, buf);
    }

    // From here on, not a byte may be written to any file.
    void stop_writing() const { set_limit(answer, RLIMIT_FSIZE, 0, 0); }

    // A probe of libblkid set up while it may still look around: on a block
    // device it learns the sector size and the disk with an ioctl and a look
    // into /sys, which the filter forbids.
    blkid_probe new_probe(int from, std::int64_t at, std::int64_t n) const
    {
        blkid_probe p = blkid_new_probe();
        if (!p || blkid_probe_set_device(p, from, at, n) != 0)
            fail("libblkid");
        blkid_probe_enable_superblocks(p, 1);
        blkid_probe_set_superblocks_flags(p, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
        blkid_probe_enable_partitions(p, 1);
        blkid_probe_get_sectorsize(p);
        blkid_probe_get_wholedisk_devno(p);
        return p;
    }

    // Both probes set up. Descriptions that hold a date give it in local
    // time: the time zone is read now, while a file may be opened.
    void prepare()
    {
        pr = new_probe(fd, start, size);
        if (expanded >= 0)
            inner = new_probe(expanded, 0, expanded_size);
        tzset();
    }

    void filter() const
    {
        if (const int refused = install_filter(fd, expanded, answer)) {
            errno = refused;
            fail("filter");
        }
    }

    // The sparse facts, libblkid, then libmagic, on the partition's bytes and
    // then on the expanded ones, each answering as it finishes.
    [[noreturn]] void probe() const
    {
        if (!sparse.empty())
            send(section::sparse, sparse);
        send(section::blkid, blkid_fields(pr));
        send(section::magic, magic_fields(head));
        if (inner) {
            send(section::inner_blkid, blkid_fields(inner));
            send(section::inner_magic, magic_fields(inner_head));
        }
        _exit(0);
    }
};

// The child's numbers are checked, never trusted: anything but a plain
// number that fits is no number.
template <typename T> bool number(const std::string& s, T& n)
{
    const char* end = s.data() + s.size();
    const auto [stop, err] = std::from_chars(s.data(), end, n);
    return !s.empty() && stop == end && err == std::errc();
}

probe_answer failed(std::string why)
{
    probe_answer a;
    a.failure = std::move(why);
    return a;
}

// Why a child that did not finish its answer ended.
std::string how_it_ended(int status, bool timed_out)
{
    using std::to_string;
    if (timed_out)
        return "no answer within " + to_string(wall_seconds) + " s";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGSYS)
            return "it made a system call that its filter forbids";
        if (sig == SIGXCPU || sig == SIGKILL)
            return "it used up its " + to_string(cpu_seconds) + " s of CPU time";
        return "it crashed: " + std::string(strsignal(sig)) + " (signal " + to_string(sig) + ")";
    }
    return "its answer makes no sense";
}

// Each section of the answer read into what it tells of, a failure it
// reports into `failure` where that holds none yet; false where it makes no
// sense.
bool read_blkid(const std::vector<std::string>& f, findings& into, std::string& failure)
{
    int rc = 0;
    int err = 0;
    if (!number(f[blkid_field::rc], rc) || !number(f[blkid_field::err], err))
        return false;
    // 1: nothing found; -2: more than one type found, which names none.
    if (rc == -1 && failure.empty())
        failure = "the library reports an error: " + std::string(err > 0 ? std::strerror(err) : "unknown");
    if (rc == 0) {
        into.type = f[blkid_field::type];
        into.label = f[blkid_field::label];
        into.uuid = f[blkid_field::uuid];
    }
    return true;
}

bool read_magic(const std::vector<std::string>& f, findings& into, std::string& failure)
{
    int n = 0;
    const std::string& text = f[magic_field::text];
    if (!number(f[magic_field::failed], n) || (n != 0 && n != 1))
        return false;
    if (n == 1 && failure.empty())
        failure = "libmagic reports an error: " + text;
    // libmagic's two ways of saying it recognises nothing.
    else if (n == 0 && text != "data" && text != "very short file (no magic)")
        into.description = text;
    return true;
}

// The sparse facts: the header's three numbers, or none of them where the
// header failed its checks (so the table can't add up), each within what a
// header may say (a block of 1 byte up to 2 GiB - 1, 32-bit counts).
bool read_sparse_facts(const std::vector<std::string>& f, probe_answer& a)
{
    sparse_facts s;
    s.error = f[sparse_field::why];
    const std::string& block = f[sparse_field::block];
    const std::string& chunks = f[sparse_field::chunks];
    const std::string& expanded = f[sparse_field::expanded];
    if (block.empty() && chunks.empty() && expanded.empty()) {
        a.sparse = s;
        return !s.error.empty();
    }
    std::uint64_t bytes = 0;
    if (!number(block, s.block) || !number(chunks, s.chunks) || !number(expanded, bytes) || s.block == 0 ||
        s.block > 0x7fffffff || bytes % s.block != 0 || bytes / s.block > 0xffffffff)
        return false;
    s.expanded = static_cast<std::int64_t>(bytes);
    a.sparse = s;
    return true;
}

// Whether the child probes the expanded bytes too: only where the table adds
// up and they are not empty.
bool expands(const probe_answer& a) { return a.sparse && a.sparse->error.empty() && a.sparse->expanded > 0; }

// The sections read in order, each where the one before it came: false
// where any makes no sense or comes without what must precede it.
bool read_sections(const decoded& d, probe_answer& a)
{
    if (d[section::sparse] && !read_sparse_facts(*d[section::sparse], a))
        return false;
    if ((d[section::magic] && !d[section::blkid]) ||
        (d[section::inner_blkid] && (!d[section::magic] || !expands(a))) ||
        (d[section::inner_magic] && !d[section::inner_blkid]))
        return false;
    findings ignored;
    findings& inner = a.sparse ? a.sparse->inner : ignored;
    return (!d[section::blkid] || read_blkid(*d[section::blkid], a, a.failure)) &&
           (!d[section::magic] || read_magic(*d[section::magic], a, a.failure)) &&
           (!d[section::inner_blkid] || read_blkid(*d[section::inner_blkid], inner, a.failure)) &&
           (!d[section::inner_magic] || read_magic(*d[section::inner_magic], inner, a.failure));
}

// What the parent makes of what the child said and how it ended; `callers`
// when a time-out was the caller's deadline rather than the probe's own.
probe_answer judge(int status, bool timed_out, bool callers, const std::string& answer)
{
    const auto nonsense = [] { return failed("its answer makes no sense"); };
    const std::optional<decoded> d = decode(answer);
    if (!d)
        return nonsense();
    if (const auto& setup = (*d)[section::setup]) {
        int err = 0;
        const bool alone = std::none_of(d->sections.begin() + 1, d->sections.end(),
                                        [](const auto& other) { return other.has_value(); });
        if (!alone || !number((*setup)[setup_field::err], err) || err < 0)
            return nonsense();
        return failed("it could not set up: " + (*setup)[setup_field::step] + ": " + std::strerror(err));
    }
    probe_answer a;
    if (!read_sections(*d, a))
        return nonsense();
    if ((*d)[section::magic] && (!expands(a) || (*d)[section::inner_magic]))
        return a;
    // The child ended before it had answered in full.
    if (timed_out && callers) {
        probe_answer cut;
        cut.out_of_time = true;
        return cut;
    }
    if (a.failure.empty())
        a.failure = how_it_ended(status, timed_out);
    return a;
}

// libmagic walks all of the database's 8 MiB for every partition: read
// where it lies in the binary, each probe's child would fault its pages in
// anew (a fork passes on no page of a file's mapping that the parent has not
// written) and miss the TLB on every one of its 2000 small pages, which took
// most of a probe's time. A copy in huge pages of the listing's own memory
// is passed on to every child as it is, in a few TLB entries. The binary's
// own copy where no memory can be had.
unsigned char* in_huge_pages(unsigned char* db, std::size_t size)
{
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t room = (size + huge - 1) / huge * huge;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no descriptor
    void* map = mmap(nullptr, room + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return db;
    const auto at = reinterpret_cast<std::uintptr_t>(map);
    unsigned char* copy = static_cast<unsigned char*>(map) + (huge - at % huge) % huge;
    madvise(copy, room, MADV_HUGEPAGE);
    // The binary's pages mapped in one call rather than a fault each, where
    // the kernel can (Linux 5.14).
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char* first = db - reinterpret_cast<std::uintptr_t>(db) % page;
    madvise(first, size + static_cast<std::size_t>(db - first), MADV_POPULATE_READ);
    std::memcpy(copy, db, size);
    return copy;
}

// Where the kernel laid out the process's arguments and environment.
struct start_areas {
    std::uintptr_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

// Fields 48 to 51 of /proc/self/stat; false where /proc can't say. The
// command name, the second field, may hold spaces and parentheses: the
// fields are counted from the last ')'.
bool find_start_areas(start_areas& a)
{
    char buf[4096];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read_full(fd, buf, sizeof buf);
    close(fd);
    const std::string_view stat(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos)
        return false;
    std::string_view rest = stat.substr(paren + 1);
    std::uintptr_t wanted[4] = {};
    // The state, field 3, is the first after the name.
    for (int k = 3; k <= 51; k++) {
        const std::size_t from = rest.find_first_not_of(" \n");
        if (from == std::string_view::npos)
            return false;
        rest.remove_prefix(from);
        const std::size_t len = std::min(rest.find_first_of(" \n"), rest.size());
        if (k >= 48) {
            const auto [stop, err] = std::from_chars(rest.data(), rest.data() + len, wanted[k - 48]);
            if (err != std::errc() || stop != rest.data() + len)
                return false;
        }
        rest.remove_prefix(len);
    }
    a = {wanted[0], wanted[1], wanted[2], wanted[3]};
    return a.env_start != 0 && a.env_start < a.env_end && a.arg_start <= a.arg_end;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Memory where the kernel says it is: only an address from /proc is made a
// pointer.
char* at_address(std::uintptr_t address)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<char*>(address);
}

// Shorter ones would match bytes that have nothing to do with the environment.
constexpr std::size_t min_needle = 3;
// A sanitizer's shadow memory is far larger, and holds no copy.
constexpr std::uintptr_t max_scan = std::uintptr_t{64} << 20;

// What to find and zero elsewhere: bytes of the environment block.
struct needle {
    const unsigned char* at;
    std::size_t len;
};

struct needle_set {
    std::vector<needle> all;
    // A quick first look at each byte, in plain arrays that cost no call even
    // in a build without optimisation: whether a needle begins with it, and
    // with the three from it, as far as a 16-bit hash of them tells.
    bool firsts[256] = {};
    std::uint64_t heads[1024] = {};

    static std::size_t hash(unsigned char a, unsigned char b, unsigned char c)
    {
        const std::uint32_t three = a | std::uint32_t{b} << 8 | std::uint32_t{c} << 16;
        return (three * 2654435761U) >> 16;
    }

    void add(const char* at, std::size_t len)
    {
        if (len < min_needle)
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(at);
        all.push_back({bytes, len});
        firsts[bytes[0]] = true;
        const std::size_t h = hash(bytes[0], bytes[1], bytes[2]);
        heads[h / 64] |= std::uint64_t{1} << h % 64;
    }
};

// Each string of the environment block, and each directory of
// LD_LIBRARY_PATH, of which the loader keeps copies to search. glibc's
// parser of GLIBC_TUNABLES puts NULs into the value in the block: each piece
// is a string of its own, and found in a copy of the whole.
needle_set needles_in(const char* block, std::size_t size)
{
    needle_set set;
    constexpr std::string_view path_var = "LD_LIBRARY_PATH=";
    for (std::size_t at = 0; at < size;) {
        const std::string_view s(block + at, strnlen(block + at, size - at));
        set.add(s.data(), s.size());
        for (std::size_t from = path_var.size(); starts_with(s, path_var) && from <= s.size();) {
            std::size_t len = std::min(s.find_first_of(":;", from), s.size()) - from;
            const std::size_t next = from + len + 1;
            // The loader drops a directory's trailing slashes.
            while (len > 1 && s[from + len - 1] == '/')
                len--;
            set.add(s.data() + from, len);
            from = next;
        }
        at += s.size() + 1;
    }
    return set;
}

// Memory of any type, read in words.
using word __attribute__((may_alias)) = std::uint64_t;

// Zeroes each copy of a needle in [from, to), the longest where several
// begin at one byte. Not instrumented: it reads whatever the process holds,
// a sanitizer's poisoned bytes too.
__attribute__((no_sanitize("address"))) void zero_copies(std::uintptr_t from, std::uintptr_t to,
                                                         const needle_set& set)
{
    auto* const end = reinterpret_cast<unsigned char*>(at_address(to));
    for (auto* p = reinterpret_cast<unsigned char*>(at_address(from)); p + min_needle <= end; p++) {
        // Most of it is zeros, passed over a word at a time.
        if (reinterpret_cast<std::uintptr_t>(p) % sizeof(word) == 0 && end - p >= 8 &&
            *reinterpret_cast<const word*>(p) == 0) {
            p += sizeof(word) - 1;
            continue;
        }
        if (!set.firsts[p[0]])
            continue;
        const std::size_t h = needle_set::hash(p[0], p[1], p[2]);
        if ((set.heads[h / 64] >> h % 64 & 1) == 0)
            continue;
        std::size_t longest = 0;
        for (const needle& n : set.all) {
            std::size_t same = 0;
            if (n.len > longest && n.len <= static_cast<std::size_t>(end - p))
                while (same < n.len && p[same] == n.at[same])
                    same++;
            if (same == n.len && same > longest)
                longest = same;
        }
        // volatile, so that no call to memset (which a sanitizer checks) is made of it.
        for (volatile unsigned char* q = p; longest > 0; longest--)
            *q++ = 0;
    }
}

// The process's mappings as /proc/self/maps lists them, read whole: read in
// pieces, with allocations of its own in between, it could name memory that
// is gone.
std::string read_maps()
{
    std::string text(std::size_t{1} << 16, '\0');
    for (;;) {
        const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "";
        const ssize_t n = read_full(fd, text.data(), text.size());
        close(fd);
        if (n < 0)
            return "";
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.assign(text.size() * 2, '\0');
    }
}

// A mapping that may hold a copy of the environment, and where: private,
// readable and writable, not the kernel's, and not too large.
bool may_hold_copy(std::string_view line, std::uintptr_t& from, std::uintptr_t& to)
{
    const char* end = line.data() + line.size();
    const auto [dash, err] = std::from_chars(line.data(), end, from, 16);
    if (err != std::errc() || dash == end || *dash != '-')
        return false;
    const auto [space, err2] = std::from_chars(dash + 1, end, to, 16);
    if (err2 != std::errc() || end - space < 5)
        return false;
    const std::string_view perms(space + 1, 4);
    const std::size_t name = line.find('[');
    const bool kernels = name != std::string_view::npos &&
                         (line.compare(name, 5, "[vvar") == 0 || line.compare(name, 10, "[vsyscall]") == 0);
    return perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p' && !kernels && to > from &&
           to - from <= max_scan;
}

// Zeroes the copies in every mapping that may hold one, but in the ranges
// to `skip`.
void zero_copies_in_maps(const needle_set& set, std::vector<std::pair<std::uintptr_t, std::uintptr_t>> skip)
{
    using range = std::pair<std::uintptr_t, std::uintptr_t>;
    std::sort(skip.begin(), skip.end());
    const std::string maps = read_maps();
    // All read before any is wiped: the text itself may hold a needle (a
    // directory of LD_LIBRARY_PATH that a library was loaded from).
    std::vector<range> ranges;
    ranges.reserve(static_cast<std::size_t>(std::count(maps.begin(), maps.end(), '\n')) + 1);
    for (std::size_t at = 0; at < maps.size();) {
        const std::size_t eol = std::min(maps.find('\n', at), maps.size());
        range r;
        if (may_hold_copy(std::string_view(maps).substr(at, eol - at), r.first, r.second))
            ranges.push_back(r);
        at = eol + 1;
    }
    for (auto [from, to] : ranges) {
        for (const auto& [s, e] : skip) {
            if (e <= from || s >= to)
                continue;
            if (s > from)
                zero_copies(from, s, set);
            from = std::max(from, e);
        }
        if (from < to)
            zero_copies(from, to, set);
    }
}

constexpr std::string_view tunables_var = "GLIBC_TUNABLES=";

// glibc keeps its own copy of GLIBC_TUNABLES, made at the original's length,
// and its parser puts NULs into one of the two: neither's strlen says how
// long the copy is, but both end where the original did. 0 where no
// original in the block matches the copy.
std::size_t tunables_length(const char* copy, const char* block, std::size_t size)
{
    for (std::size_t at = 0; at < size; at += strnlen(block + at, size - at) + 1) {
        const char* orig = block + at;
        if (!starts_with({orig, strnlen(orig, size - at)}, tunables_var))
            continue;
        std::size_t len = 0;
        while (at + len < size && (orig[len] != 0 || copy[len] != 0) &&
               (orig[len] == copy[len] || orig[len] == 0 || copy[len] == 0))
            len++;
        if (at + len < size && orig[len] == 0 && copy[len] == 0)
            return len;
    }
    return 0;
}

} // namespace

std::string load_magic_database()
{
    magic = magic_open(MAGIC_NONE);
    // The two ends of the one database that magic_db.c lays down.
    // cppcheck-suppress comparePointers
    const auto size = static_cast<std::size_t>(tarnifex_magic_db_end - tarnifex_magic_db);
    void* buffers[] = {in_huge_pages(tarnifex_magic_db, size)};
    std::size_t sizes[] = {size};
    if (magic && magic_load_buffers(magic, buffers, sizes, 1) == 0)
        return "";
    std::string why = magic && magic_error(magic) ? magic_error(magic) : std::strerror(errno);
    if (magic)
        magic_close(magic);
    magic = nullptr;
    return why;
}

const char* magic_database_version() { return TARNIFEX_MAGIC_VERSION; }

std::size_t probes_at_once(int image)
{
    const int own = reopen(image);
    if (own < 0)
        return 1;
    close(own);
    // One per core, as each takes a core for as long as it runs.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void forget_environment()
{
    start_areas a;
    if (!find_start_areas(a)) {
        // Without /proc, what environ points to: that much the child wipes too.
        for (char** var = environ; var && *var; var++)
            explicit_bzero(*var, std::strlen(*var));
        return;
    }
    char* const block = at_address(a.env_start);
    const std::size_t size = a.env_end - a.env_start;
    // Entries that glibc replaced with copies of its own, measured while they
    // and their originals are whole.
    std::vector<std::pair<char*, std::size_t>> moved;
    for (char** var = environ; var && *var; var++) {
        const auto at = reinterpret_cast<std::uintptr_t>(*var);
        if (at >= a.env_start && at < a.env_end)
            continue;
        std::size_t len = std::strlen(*var);
        if (std::strncmp(*var, tunables_var.data(), tunables_var.size()) == 0)
            len = std::max(len, tunables_length(*var, block, size));
        moved.emplace_back(*var, len);
    }
    const needle_set set = needles_in(block, size);
    // The block is wiped last, as the needles lie in it. The image's path is
    // in the arguments, and the magic database is the binary's own bytes.
    zero_copies_in_maps(set, {{a.env_start, a.env_end},
                              {a.arg_start, a.arg_end},
                              {reinterpret_cast<std::uintptr_t>(tarnifex_magic_db),
                               reinterpret_cast<std::uintptr_t>(tarnifex_magic_db_end)}});
    for (const auto& [var, len] : moved)
        explicit_bzero(var, len);
    explicit_bzero(block, size);
}

filter_check start_filter_check()
{
    // Each probe's child would read /etc/localtime, and libseccomp would ask
    // the kernel what it can do, all over again: found here, once, they are
    // what every child starts with.
    tzset();
    seccomp_api_get();
    filter_check check;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        check.err = errno;
        return check;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        check.err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return check;
    }
    if (pid == 0) {
        // It holds no descriptor of the image, and reads nothing.
        keep_only(pipe_fds[1], pipe_fds[1]);
        const std::string refused = std::to_string(install_filter(pipe_fds[1], -1, pipe_fds[1]));
        write_full(pipe_fds[1], refused.data(), refused.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    check.pid = pid;
    check.answer = pipe_fds[0];
    return check;
}

int filter_refusal(filter_check& check)
{
    if (check.pid < 0)
        return check.err != 0 ? check.err : ENOSYS;
    char said[16];
    const ssize_t n = read_full(check.answer, said, sizeof said);
    close(check.answer);
    int status = 0;
    while (waitpid(check.pid, &status, 0) < 0 && errno == EINTR)
        ;
    check.pid = -1;
    // A check that went wrong can't vouch for a filter.
    int refused = ENOSYS;
    if (n <= 0 || !number(std::string(said, static_cast<std::size_t>(n)), refused) || refused < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return refused > 0 ? refused : ENOSYS;
    return refused;
}

probe_job start_probe(int image, std::int64_t start, std::int64_t size, bool sandboxed,
                      probe_clock::time_point deadline)
{
    probe_job job;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        job.failure = std::string("it could not start: ") + std::strerror(errno);
        return job;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        job.err = errno;
        job.failure = std::string("it could not start: ") + std::strerror(errno);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return job;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        child c{image, pipe_fds[1], start, size};
        c.isolate();
        c.open_partition();
        c.limit();
        c.expand();
        c.stop_writing();
        c.prepare();
        if (sandboxed)
            c.filter();
        c.probe();
    }
    close(pipe_fds[1]);
    const auto own = probe_clock::now() + std::chrono::seconds(wall_seconds);
    job.pid = pid;
    job.answer = pipe_fds[0];
    job.callers = deadline < own;
    job.stop = std::min(deadline, own);
    return job;
}

probe_answer finish_probe(probe_job& job)
{
    if (job.pid < 0)
        return failed(job.failure);
    auto ms_left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(job.stop - probe_clock::now()).count();
    };
    // Read until the child closes the pipe (by ending, normally) or time is
    // up. An answer that came while other probes were waited for is taken
    // even after the time is up.
    std::string answer;
    for (bool open = true; open;) {
        const auto left = std::max<long long>(ms_left(), 0);
        pollfd pfd{job.answer, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready <= 0) {
            if (left == 0)
                break;
            continue;
        }
        char buf[512];
        const ssize_t n = read(job.answer, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        open = n > 0;
        if (open && answer.size() <= max_answer)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    close(job.answer);
    // The child may still be running, pipe or no pipe, until the deadline;
    // one that has answered is normally gone within microseconds.
    int status = 0;
    bool timed_out = false;
    for (auto pause = std::chrono::microseconds(20); waitpid(job.pid, &status, WNOHANG) == 0;
         pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
        if (ms_left() <= 0) {
            kill(job.pid, SIGKILL);
            waitpid(job.pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(pause);
    }
    job.pid = -1;
    return judge(status, timed_out, job.callers, answer);
}

void cancel_probe(probe_job& job)
{
    if (job.pid < 0)
        return;
    kill(job.pid, SIGKILL);
    waitpid(job.pid, nullptr, 0);
    close(job.answer);
    job.pid = -1;
}
