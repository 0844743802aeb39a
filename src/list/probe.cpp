// probe.cpp - running libblkid and libmagic on a partition's bytes in a contained child
#include "probe.h"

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
#include <magic.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
// The longest description passed on; the answer fits in one pipe write.
constexpr std::size_t max_description = 3000;
// The answer is a few short strings; anything longer is not an answer.
constexpr std::size_t max_answer = 4096;
// libblkid reads a whole KiB around a signature, so in a region shorter than
// that it finds nothing, not even the partition table in a lone first sector.
// Such a partition is probed as a copy padded with zeros.
constexpr std::int64_t min_region = 1024;
// How the child ends when it could not even start probing.
constexpr int setup_failed = 3;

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
// And its runtime takes down its signal stack as the child ends.
constexpr bool sanitized = true;
#else
constexpr bool limit_memory = true;
constexpr bool sanitized = false;
#endif

magic_t magic;

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit lim{soft, hard};
    setrlimit(resource, &lim);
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

// The child's only permissions once its libraries are set up: read and seek
// the partition, manage its memory (never executable, never shared), read the
// clock, write to the answer pipe, and end. Any other system call ends it at
// once. Returns the errno of the system's refusal, or 0 when the filter is in
// force.
int install_filter(int part, int answer)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        return errno ? errno : ENOSYS;
    const auto on = [](int fd) { return SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)); };
    const scmp_arg_cmp no_exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
    // Calls that don't exist on this machine (_llseek, mmap2 and
    // clock_gettime64 on 64-bit ones) are left out by the library.
    for (const int nr : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(_llseek)})
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, on(part));
    seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, on(answer));
    for (const int nr : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(exit),
                         SCMP_SYS(exit_group), SCMP_SYS(clock_gettime), SCMP_SYS(clock_gettime64),
                         SCMP_SYS(gettimeofday), SCMP_SYS(time)})
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
    seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, no_exec);
#if defined(__s390__)
    // Here mmap takes its arguments through a pointer, out of the filter's
    // sight; mprotect still keeps every mapping from becoming executable.
    seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 0);
#else
    const scmp_arg_cmp private_map = SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, 0);
    for (const int nr : {SCMP_SYS(mmap), SCMP_SYS(mmap2)})
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 2, no_exec, private_map);
#endif
    if (sanitized)
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0);
    const int rc = seccomp_load(ctx);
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

// A copy of a small partition, padded with zeros to min_region bytes.
int padded_copy(int image, std::int64_t start, std::int64_t size)
{
    char buf[min_region] = {};
    const int fd = memfd_create("partition", MFD_CLOEXEC);
    if (fd < 0 || pread(image, buf, static_cast<std::size_t>(size), start) != size ||
        !write_full(fd, buf, sizeof buf))
        _exit(setup_failed);
    return fd;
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

// One section of the answer: its fields, each ending in a zero byte, in one
// write, so that a probe that dies later leaves it whole.
void send(int answer, std::initializer_list<std::string> fields)
{
    std::string out;
    for (const std::string& field : fields) {
        out += field;
        out += '\0';
    }
    if (!write_full(answer, out.data(), out.size()))
        _exit(setup_failed);
}

// The child: set up, then libblkid, then libmagic, each answering as it
// finishes. The answer's sections: "refused" and the filter's errno; "blkid",
// the library's result and errno, type, label and UUID; "magic", 0 and the
// description or 1 and the library's error.
[[noreturn]] void run_probe(int image, int answer, std::int64_t start, std::int64_t size, bool sandboxed)
{
    // Nothing the libraries or the C library say reaches the listing's streams.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    // A crash leaves no core file, and no crash collector gets the image's bytes.
    set_limit(RLIMIT_CORE, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
    if (limit_memory)
        set_limit(RLIMIT_DATA, memory_limit, memory_limit);
    const std::vector<char> head = head_of(image, start, size);
    const int own = reopen(image);
    int fd = own >= 0 ? own : image;
    if (size < min_region) {
        fd = padded_copy(image, start, size);
        start = 0;
        size = min_region;
    }
    keep_only(fd, answer);
    // From here on, not a byte may be written to any file.
    set_limit(RLIMIT_FSIZE, 0, 0);
    blkid_probe pr = blkid_new_probe();
    if (!pr || blkid_probe_set_device(pr, fd, start, size) != 0)
        _exit(setup_failed);
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    blkid_probe_enable_partitions(pr, 1);
    // Learnt now: on a block device these take an ioctl and a look into
    // /sys, which the filter forbids; the library keeps the answers.
    blkid_probe_get_sectorsize(pr);
    blkid_probe_get_wholedisk_devno(pr);
    // Descriptions that hold a date give it in local time: the time zone is
    // read now, while a file may still be opened.
    tzset();

    if (sandboxed) {
        if (const int refused = install_filter(fd, answer)) {
            send(answer, {"refused", std::to_string(refused)});
            _exit(0);
        }
    }
    errno = 0;
    const int rc = blkid_do_safeprobe(pr);
    const int err = errno;
    std::string type = value(pr, "TYPE");
    if (type.empty())
        type = value(pr, "PTTYPE");
    std::string uuid = value(pr, "UUID");
    if (uuid.empty())
        uuid = value(pr, "PTUUID");
    send(answer, {"blkid", std::to_string(rc), std::to_string(err), type, value(pr, "LABEL"), uuid});

    const char* text = magic ? magic_buffer(magic, head.data(), head.size()) : "";
    if (text)
        send(answer, {"magic", "0", std::string(text).substr(0, max_description)});
    else
        send(answer, {"magic", "1", std::string(magic_error(magic) ? magic_error(magic) : "unknown")});
    _exit(0);
}

// Splits the answer at its zero bytes; false if anything follows the last one.
bool fields_of(const std::string& answer, std::vector<std::string>& fields)
{
    std::size_t from = 0;
    for (std::size_t nul; (nul = answer.find('\0', from)) != std::string::npos; from = nul + 1)
        fields.push_back(answer.substr(from, nul - from));
    return from == answer.size();
}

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
    if (WEXITSTATUS(status) != 0)
        return "it could not set up (status " + to_string(WEXITSTATUS(status)) + ")";
    return "its answer makes no sense";
}

// Each section of the answer read into `a`; false where it makes no sense.
bool read_blkid(const std::vector<std::string>& f, probe_answer& a)
{
    int rc = 0;
    int err = 0;
    if (!number(f[1], rc) || !number(f[2], err))
        return false;
    // 1: nothing found; -2: more than one type found, which names none.
    if (rc == -1)
        a.failure = "the library reports an error: " + std::string(err > 0 ? std::strerror(err) : "unknown");
    if (rc == 0) {
        a.type = f[3];
        a.label = f[4];
        a.uuid = f[5];
    }
    return true;
}

bool read_magic(const std::string& status, const std::string& text, probe_answer& a)
{
    int n = 0;
    if (!number(status, n) || (n != 0 && n != 1))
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
    std::vector<std::string> f;
    if (answer.size() > max_answer || !fields_of(answer, f))
        return nonsense();
    probe_answer a;
    if (f.size() == 2 && f[0] == "refused")
        return number(f[1], a.filter_refused) && a.filter_refused > 0 ? a : nonsense();
    const bool blkid = f.size() >= 6 && f[0] == "blkid";
    if (blkid && !read_blkid(f, a))
        return nonsense();
    if (blkid && f.size() == 9 && f[6] == "magic")
        return read_magic(f[7], f[8], a) ? a : nonsense();
    if (f.size() != (blkid ? 6 : 0))
        return nonsense();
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

} // namespace

std::string load_magic_database()
{
    magic = magic_open(MAGIC_NONE);
    void* buffers[] = {tarnifex_magic_db};
    // The two ends of the one database that magic_db.c lays down.
    // cppcheck-suppress comparePointers
    std::size_t sizes[] = {static_cast<std::size_t>(tarnifex_magic_db_end - tarnifex_magic_db)};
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
        job.failure = std::string("it could not start: ") + std::strerror(errno);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return job;
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        run_probe(image, pipe_fds[1], start, size, sandboxed);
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
