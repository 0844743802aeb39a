// probe.cpp - running libblkid and libmagic on a partition's bytes in a contained child
#include "probe.h"

#include "answer.h"
#include "io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <blkid.h>
#include <fcntl.h>
#include <linux/capability.h>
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

void close_between(unsigned first, unsigned last)
{
    if (first > last || close_range(first, last, 0) == 0)
        return;
    // A kernel without close_range: each descriptor the limit allows.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    last = static_cast<unsigned>(std::min<rlim_t>(last, lim.rlim_cur));
    for (unsigned fd = first; fd <= last; fd++)
        close(static_cast<int>(fd));
}

// Every descriptor the listing was started with, or opened, would otherwise
// stay open in the child: a taken-over probe could read or map them.
void keep_only(int a, int b)
{
    const auto lo = static_cast<unsigned>(std::min(a, b));
    const auto hi = static_cast<unsigned>(std::max(a, b));
    close_between(3, lo - 1);
    close_between(lo + 1, hi - 1);
    close_between(hi + 1, ~0U);
}

// The filter, the same for every probe and for the check of whether the
// system takes one: read and seek the partition, manage memory (never
// executable, never shared), read the clock, write to the answer pipe, end,
// and abort. Any other system call, or any other argument, ends the child at
// once. Returns the errno of the system's refusal, or 0 when the filter is in
// force; a rule that can't be added is a refusal too, never a weaker filter.
int install_filter(int part, int answer)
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
    for (const int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(_llseek)})
        allow(nr, {fd_is(part)});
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
    for (const int nr : {SCMP_SYS(mmap), SCMP_SYS(mmap2)})
        allow(nr, {no_exec, private_map});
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

std::string value(blkid_probe pr, const char* name)
{
    const char* data = nullptr;
    if (blkid_probe_lookup_value(pr, name, &data, nullptr) != 0 || !data)
        return "";
    return data;
}

// A probe's child, step by step; each step that fails says so and ends it.
struct child {
    int image;
    int answer;
    std::int64_t start;
    std::int64_t size;
    // The descriptor libblkid reads, and the region it reads of it.
    int fd = -1;
    std::vector<char> head;
    blkid_probe pr = nullptr;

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
        keep_only(fd, answer);
    }

    void limit() const
    {
        set_limit(answer, RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
        if (limit_memory)
            set_limit(answer, RLIMIT_DATA, memory_limit, memory_limit);
        // From here on, not a byte may be written to any file.
        set_limit(answer, RLIMIT_FSIZE, 0, 0);
    }

    // libblkid set up while it may still look around: on a block device it
    // learns the sector size and the disk with an ioctl and a look into
    // /sys, which the filter forbids. Descriptions that hold a date give it
    // in local time: the time zone is read now, while a file may be opened.
    void prepare()
    {
        pr = blkid_new_probe();
        if (!pr || blkid_probe_set_device(pr, fd, start, size) != 0)
            fail("libblkid");
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
        blkid_probe_enable_partitions(pr, 1);
        blkid_probe_get_sectorsize(pr);
        blkid_probe_get_wholedisk_devno(pr);
        tzset();
    }

    void filter() const
    {
        if (const int refused = install_filter(fd, answer)) {
            errno = refused;
            fail("filter");
        }
    }

    // libblkid, then libmagic, each answering as it finishes.
    [[noreturn]] void probe()
    {
        errno = 0;
        const int rc = blkid_do_safeprobe(pr);
        const int err = errno;
        std::string type = value(pr, "TYPE");
        if (type.empty())
            type = value(pr, "PTTYPE");
        std::string uuid = value(pr, "UUID");
        if (uuid.empty())
            uuid = value(pr, "PTUUID");
        send(section::blkid, {std::to_string(rc), std::to_string(err), type, value(pr, "LABEL"), uuid});

        const char* text = magic ? magic_buffer(magic, head.data(), head.size()) : "";
        if (text)
            send(section::magic, {"0", std::string(text).substr(0, max_description)});
        else
            send(section::magic, {"1", std::string(magic_error(magic) ? magic_error(magic) : "unknown")});
        _exit(0);
    }
};

// The child's numbers are checked, never trusted: anything but a plain
// number that fits is no number.
bool number(const std::string& s, int& n)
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

// Each section of the answer read into `a`; false where it makes no sense.
bool read_blkid(const std::vector<std::string>& f, probe_answer& a)
{
    int rc = 0;
    int err = 0;
    if (!number(f[blkid_field::rc], rc) || !number(f[blkid_field::err], err))
        return false;
    // 1: nothing found; -2: more than one type found, which names none.
    if (rc == -1)
        a.failure = "the library reports an error: " + std::string(err > 0 ? std::strerror(err) : "unknown");
    if (rc == 0) {
        a.type = f[blkid_field::type];
        a.label = f[blkid_field::label];
        a.uuid = f[blkid_field::uuid];
    }
    return true;
}

bool read_magic(const std::vector<std::string>& f, probe_answer& a)
{
    int n = 0;
    const std::string& text = f[magic_field::text];
    if (!number(f[magic_field::failed], n) || (n != 0 && n != 1))
        return false;
    if (n == 1 && a.failure.empty())
        a.failure = "libmagic reports an error: " + text;
    // libmagic's two ways of saying it recognises nothing.
    else if (n == 0 && text != "data" && text != "very short file (no magic)")
        a.description = text;
    return true;
}

// What the parent makes of what the child said and how it ended; `callers`
// when a time-out was the caller's deadline rather than the probe's own.
probe_answer judge(int status, bool timed_out, bool callers, const std::string& answer)
{
    const auto nonsense = [] { return failed("its answer makes no sense"); };
    const std::optional<decoded> d = decode(answer);
    if (!d)
        return nonsense();
    probe_answer a;
    if (const auto& setup = (*d)[section::setup]) {
        int err = 0;
        if ((*d)[section::blkid] || !number((*setup)[setup_field::err], err) || err < 0)
            return nonsense();
        return failed("it could not set up: " + (*setup)[setup_field::step] + ": " + std::strerror(err));
    }
    if (const auto& blkid = (*d)[section::blkid]; blkid && !read_blkid(*blkid, a))
        return nonsense();
    if (const auto& magic_said = (*d)[section::magic]) {
        if (!(*d)[section::blkid] || !read_magic(*magic_said, a))
            return nonsense();
        return a;
    }
    // The child ended before libmagic, or before libblkid, had answered.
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
    std::memcpy(copy, db, size);
    return copy;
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

int filter_refusal()
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return errno;
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return err;
    }
    if (pid == 0) {
        // It holds no descriptor of the image, and reads nothing.
        keep_only(pipe_fds[1], pipe_fds[1]);
        const std::string refused = std::to_string(install_filter(pipe_fds[1], pipe_fds[1]));
        write_full(pipe_fds[1], refused.data(), refused.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    char said[16];
    const ssize_t n = read_full(pipe_fds[0], said, sizeof said);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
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
        child c{image, pipe_fds[1], start, size, -1, {}, nullptr};
        c.isolate();
        c.open_partition();
        c.limit();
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
