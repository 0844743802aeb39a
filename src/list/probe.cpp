// probe.cpp - running libblkid and libmagic on a partition's bytes in a contained child
#include "probe.h"

#include "answer.h"
#include "io.h"
#include "layer.h"
#include "magic_db.h"
#include "sandbox.h"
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
#include <fcntl.h>
#include <magic.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

// A real probe takes milliseconds; this only stops one that has gone wrong.
constexpr int wall_seconds = 5;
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

magic_t magic;

// The child reports a failed step of its set-up, then ends.
[[noreturn]] void setup_failed(int answer, const char* step, int err)
{
    const std::string out = encode(section::setup, {step, std::to_string(err)});
    write_full(answer, out.data(), out.size());
    _exit(setup_status);
}

// A step of the sandbox that failed ends the child, reported.
void check(int answer, const sandbox_failure& f)
{
    if (f.step)
        setup_failed(answer, f.step, f.err);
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
    void isolate() const { check(answer, ::isolate()); }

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

    void limit() const { check(answer, ::limit(limit_memory)); }

    // The expanded bytes in pieces from `from` to `to`, written where they
    // lie; the first of them kept for libmagic.
    void copy_expanded(const view& v, std::int64_t from, std::int64_t to, std::vector<char>& buf)
    {
        for (std::int64_t at = from; at < to;) {
            const std::int64_t want = std::min(to - at, static_cast<std::int64_t>(buf.size()));
            const std::int64_t got = v.read(buf.data(), want, at);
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
        const layer& raw = layer_of(".raw");
        if (!raw.has(part))
            return;
        sparse_header h{};
        std::string why;
        const bool header = read_sparse_header(part, h, why);
        const std::unique_ptr<view> v = header ? raw.open(part, "", sparse_marks, why) : nullptr;
        const auto told = [&](std::uint64_t n) { return header ? std::to_string(n) : ""; };
        sparse = {why.substr(0, max_value), told(h.block), told(h.chunks),
                  told(std::uint64_t{h.blocks} * h.block)};
        // An image of no blocks holds nothing to probe.
        if (!v || v->size() == 0)
            return;
        expanded = memfd_create("expanded", MFD_CLOEXEC);
        if (expanded < 0 || ftruncate(expanded, v->size()) != 0)
            fail("expanding the sparse image");
        expanded_size = v->size();
        std::vector<char> buf(static_cast<std::size_t>(std::min(v->size(), expanded_window)));
        copy_expanded(*v, 0, std::min(v->size(), expanded_window), buf);
        copy_expanded(*v, std::max(expanded_window, v->size() - expanded_window), v->size(), buf);
    }

    // From here on, not a byte may be written to any file.
    void stop_writing() const { check(answer, ::stop_writing()); }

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
