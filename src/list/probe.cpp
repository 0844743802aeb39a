// probe.cpp - running libblkid on a partition's bytes in a contained child
#include "probe.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A real probe takes milliseconds; these only stop one that has gone wrong.
constexpr int cpu_seconds = 2;
constexpr int wall_seconds = 5;
constexpr rlim_t memory_limit = rlim_t{256} << 20;
// The answer is a few short strings; anything longer is not an answer.
constexpr std::size_t max_answer = 4096;
// libblkid reads a whole KiB around a signature, so in a region shorter than
// that it finds nothing, not even the partition table in a lone first sector.
// Such a partition is probed as a copy padded with zeros.
constexpr std::int64_t min_region = 1024;
// How the child ends when it could not even start probing.
constexpr int setup_failed = 3;

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's shadow memory counts as data: a limit would stop every probe.
constexpr bool limit_memory = false;
// And its runtime takes down its signal stack as the child ends.
constexpr bool sanitized = true;
#else
constexpr bool limit_memory = true;
constexpr bool sanitized = false;
#endif

void set_limit(int resource, rlim_t soft, rlim_t hard)
{
    const rlimit lim{soft, hard};
    setrlimit(resource, &lim);
}

// The child's only permissions once its device is set up: read the image,
// manage its memory (never executable), write to the answer pipe, and end.
// Any other system call ends it at once. Returns the errno of the system's
// refusal, or 0 when the filter is in force.
int install_filter(int answer)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        return errno ? errno : ENOSYS;
    // Calls that don't exist on this machine (_llseek, mmap2 on 64-bit ones)
    // are left out by the library.
    for (const int nr :
         {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(_llseek), SCMP_SYS(brk),
          SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
    for (const int nr : {SCMP_SYS(mmap), SCMP_SYS(mmap2), SCMP_SYS(mprotect)})
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    if (sanitized)
        seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 0);
    seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                     SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(answer)));
    const int rc = seccomp_load(ctx);
    seccomp_release(ctx);
    return -rc;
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

std::string value(blkid_probe pr, const char* name)
{
    const char* data = nullptr;
    if (blkid_probe_lookup_value(pr, name, &data, nullptr) != 0 || !data)
        return "";
    return data;
}

// The child: probe, answer through the pipe, end. Its answer is six fields,
// each ending in a zero byte: the filter's refusal, the library's result and
// errno, type, label, UUID.
[[noreturn]] void run_probe(int image, int answer, std::int64_t start, std::int64_t size)
{
    // Nothing the library or the C library says reaches the listing's streams.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
    if (limit_memory)
        set_limit(RLIMIT_DATA, memory_limit, memory_limit);
    int fd = image;
    if (size < min_region) {
        fd = padded_copy(image, start, size);
        start = 0;
        size = min_region;
    }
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

    const int refused = install_filter(answer);
    errno = 0;
    const int rc = blkid_do_safeprobe(pr);
    const int err = errno;
    std::string type = value(pr, "TYPE");
    if (type.empty())
        type = value(pr, "PTTYPE");
    std::string uuid = value(pr, "UUID");
    if (uuid.empty())
        uuid = value(pr, "PTUUID");
    std::string out;
    for (const std::string& field :
         {std::to_string(refused), std::to_string(rc), std::to_string(err), type, value(pr, "LABEL"), uuid}) {
        out += field;
        out += '\0';
    }
    _exit(write_full(answer, out.data(), out.size()) ? 0 : setup_failed);
}

// Splits the answer at its zero bytes; empty unless it has exactly six fields.
std::vector<std::string> fields_of(const std::string& answer)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t nul; (nul = answer.find('\0', from)) != std::string::npos; from = nul + 1)
        fields.push_back(answer.substr(from, nul - from));
    if (from != answer.size() || fields.size() != 6)
        fields.clear();
    return fields;
}

bool is_number(const std::string& s)
{
    std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() > 12)
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

probe_answer failed(std::string why)
{
    probe_answer a;
    a.failure = std::move(why);
    return a;
}

// What the parent makes of how the child ended and what it said.
probe_answer judge(int status, bool timed_out, const std::string& answer)
{
    using std::to_string;
    if (timed_out)
        return failed("no answer within " + to_string(wall_seconds) + " s");
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGSYS)
            return failed("it made a system call that its filter forbids");
        if (sig == SIGXCPU || sig == SIGKILL)
            return failed("it used up its " + to_string(cpu_seconds) + " s of CPU time");
        return failed("it crashed: " + std::string(strsignal(sig)) + " (signal " + to_string(sig) + ")");
    }
    if (WEXITSTATUS(status) != 0)
        return failed("it could not set up (status " + to_string(WEXITSTATUS(status)) + ")");
    const std::vector<std::string> f = fields_of(answer);
    if (f.empty() || !is_number(f[0]) || !is_number(f[1]) || !is_number(f[2]))
        return failed("its answer makes no sense");
    probe_answer a;
    a.filter_refused = std::stoi(f[0]);
    const int rc = std::stoi(f[1]);
    if (rc == -1) {
        const int err = std::stoi(f[2]);
        a.failure = "the library reports an error: " + std::string(err > 0 ? std::strerror(err) : "unknown");
        return a;
    }
    // 1: nothing found; -2: more than one type found, which names none.
    if (rc == 0) {
        a.type = f[3];
        a.label = f[4];
        a.uuid = f[5];
    }
    return a;
}

} // namespace

probe_answer probe_part(int image, std::int64_t start, std::int64_t size)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return failed(std::string("it could not start: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return failed(std::string("it could not start: ") + std::strerror(err));
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        run_probe(image, pipe_fds[1], start, size);
    }
    close(pipe_fds[1]);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(wall_seconds);
    auto ms_left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    };
    // Read until the child closes the pipe (by ending, normally) or time is up.
    std::string answer;
    bool open = true;
    while (open && ms_left() > 0) {
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(ms_left())) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        open = n > 0;
        if (open && answer.size() <= max_answer)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    // The child may still be running, pipe or no pipe, until the deadline;
    // one that has answered is normally gone within microseconds.
    int status = 0;
    bool timed_out = false;
    for (auto pause = std::chrono::microseconds(20); waitpid(pid, &status, WNOHANG) == 0;
         pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
        if (ms_left() <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(pause);
    }
    if (answer.size() > max_answer)
        return failed("its answer makes no sense");
    return judge(status, timed_out, answer);
}
