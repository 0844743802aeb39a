// new_file.cpp - writing a file beside its final name and renaming it into place
#include "new_file.h"

#include "fatal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The new file's name while it has one, removed unless it is committed.
// A plain string, so that the signal handler may use it.
char* volatile pending;

void remove_pending()
{
    if (pending)
        unlink(pending);
}

void remove_pending_and_die(int sig)
{
    remove_pending();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every signal whose default action ends the process: a progress line to a
// closed pipe (SIGPIPE) or a file-size limit (SIGXFSZ) must not leave the
// new file behind any more than an interrupt. Signals the caller ignores
// stay ignored, and handlers already there (a sanitizer's) stay.
void remove_pending_on_signals()
{
    std::vector<int> fatal = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,  SIGBUS,  SIGFPE,
                              SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,  SIGXCPU, SIGXFSZ,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        fatal.push_back(sig);
    struct sigaction act {};
    act.sa_handler = remove_pending_and_die;
    sigfillset(&act.sa_mask);
    for (const int sig : fatal) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
            sigaction(sig, &act, nullptr);
    }
}

void set_pending(const std::string& name)
{
    static bool armed = false;
    if (!armed) {
        std::atexit(remove_pending);
        remove_pending_on_signals();
        armed = true;
    }
    char* old = pending;
    pending = strdup(name.c_str());
    std::free(old);
}

// Forgets the new file's name once it is the output's: cleared before it is
// freed, as a signal may come in between.
void clear_pending()
{
    char* old = pending;
    pending = nullptr;
    std::free(old);
}

// A signal that comes between naming the new file and noting the name for
// removal would leave the file behind: signals wait while this lives.
struct signals_held {
    sigset_t old;
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// "op: path: reason", or "op: reason" for a command whose reports name no file.
[[noreturn]] void fail(const char* op, const std::string& path, const new_file_how& how)
{
    if (how.named)
        die_errno(op, path);
    die_errno(op);
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path that nothing has yet, and that says whose it is: a dot,
// path's last part (cut where the name would outgrow the system's limit), a
// dot and 8 random characters. Created exclusively, so it never follows a
// symbolic link or takes over another's file.
std::string fresh_name(const std::string& path)
{
    static std::mt19937 rng(std::random_device{}());
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::size_t base = path.rfind('/') + 1;
    std::string name = path.substr(0, base) + "." + path.substr(base, NAME_MAX - 10) + ".";
    for (int i = 0; i < 8; i++)
        name += digits[rng() % 36];
    return name;
}

// Links an unnamed file to name, through /proc; a link never replaces what
// has the name already.
bool link_unnamed(int fd, const std::string& name)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed file a fresh name beside path, to be renamed over it.
void name_unnamed(int fd, const std::string& path, const new_file_how& how)
{
    const signals_held held;
    for (;;) {
        const std::string name = fresh_name(path);
        if (link_unnamed(fd, name)) {
            set_pending(name);
            return;
        }
        if (errno != EEXIST)
            fail(how.name_op, path, how);
    }
}

// How the file that had the new file's name was kept, and under which name.
enum class kept { none, linked, moved };
struct kept_file {
    kept how = kept::none;
    std::string name;
};

// The errors of a link on a file system that has no hard links.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

std::string numbered_name(const std::string& path, unsigned long n)
{
    return path + ".~" + std::to_string(n) + "~";
}

// One more than the highest n of a name path.~n~ beside path, so that the
// newest of the numbered names has the highest number, as with GNU's.
unsigned long next_number(const std::string& path)
{
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".~";
    unsigned long highest = 0;
    DIR* dir = opendir(folder_of(path).c_str());
    for (const dirent* e; dir && (e = readdir(dir));) {
        const std::string name = e->d_name;
        if (name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.back() != '~')
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
        // Nine digits at most: stoul can't overflow.
        if (digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos)
            highest = std::max(highest, std::stoul(digits));
    }
    if (dir)
        closedir(dir);
    return highest + 1;
}

// Keeps the file at path under the first free path.~n~ from next_number on:
// linked there, as a link never replaces a name; where the file system has
// no hard links, path itself is renamed, with RENAME_NOREPLACE, or not at all.
kept_file keep_numbered(const std::string& path, const new_file_how& how)
{
    for (unsigned long n = next_number(path);; n++) {
        const std::string name = numbered_name(path, n);
        if (link(path.c_str(), name.c_str()) == 0)
            return {kept::linked, name};
        if (errno == EEXIST)
            continue;
        if (!no_hard_links(errno))
            fail(how.name_op, name, how);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
            return {kept::moved, name};
        if (errno != EEXIST)
            fail(how.name_op, name, how);
    }
}

// Keeps the non-empty regular file at path as path~ (or numbered): linked to
// a fresh name beside it that is then renamed over path~, so that path has
// its file all along; where the file system has no hard links, path itself
// is renamed, and has no file until the new one takes its name. An empty
// file holds nothing to keep, and a symbolic link is replaced as a name only.
kept_file keep_old_file(const std::string& path, const new_file_how& how)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return {};
    if (how.numbered)
        return keep_numbered(path, how);
    const std::string backup = path + "~";
    // A rename from one name of a file to another of the same file does
    // nothing, and would leave the fresh name behind: path~ holds it already.
    struct stat was;
    if (lstat(backup.c_str(), &was) == 0 && was.st_dev == st.st_dev && was.st_ino == st.st_ino)
        return {kept::linked, backup};
    // A signal between the link and its rename would leave the fresh name.
    const signals_held held;
    for (;;) {
        const std::string name = fresh_name(path);
        if (link(path.c_str(), name.c_str()) == 0) {
            if (rename(name.c_str(), backup.c_str()) == 0)
                return {kept::linked, backup};
            const int err = errno;
            unlink(name.c_str());
            errno = err;
            fail(how.name_op, backup, how);
        }
        if (errno == EEXIST)
            continue;
        if (!no_hard_links(errno))
            fail(how.name_op, backup, how);
        if (rename(path.c_str(), backup.c_str()) != 0)
            fail(how.name_op, backup, how);
        return {kept::moved, backup};
    }
}

// Gives the new file the name path, over whatever has it by then. An unnamed
// one (spare, an open descriptor of it) is linked there straight where the
// name is free, leaving no name of its own to remove, which a folder that
// only takes new names (chattr +a) would refuse; otherwise the new file's
// own name is renamed over path. Where that fails, the kept file goes back.
void put_in_place(int spare, const std::string& path, const new_file_how& how, const kept_file& old)
{
    bool named = false;
    if (spare >= 0) {
        named = link_unnamed(spare, path);
        if (!named && errno == EEXIST)
            name_unnamed(spare, path, how);
    }
    if (!named && pending)
        named = rename(pending, path.c_str()) == 0;
    if (!named) {
        const int err = errno;
        if (old.how == kept::moved)
            rename(old.name.c_str(), path.c_str());
        errno = err;
        fail(how.name_op, path, how);
    }
    clear_pending();
}

} // namespace

int scratch_file(const std::string& path)
{
    const int fd = open(folder_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    const signals_held held;
    for (;;) {
        const std::string name = fresh_name(path);
        const int named = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (named >= 0) {
            unlink(name.c_str());
            return named;
        }
        if (errno != EEXIST)
            return -1;
    }
}

int create_new_file(const std::string& path, const new_file_how& how)
{
    // A folder can't be replaced by a file: say so before any byte is copied.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail("creat", path, how);
    }
    // Unnamed, it can't outlive the process, even one that is killed; naming it
    // later goes through /proc.
    static const bool proc = access("/proc/self/fd", X_OK) == 0;
    if (proc) {
        const int fd = open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("creat", path, how);
    }
    const signals_held held;
    for (;;) {
        const std::string name = fresh_name(path);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            set_pending(name);
            return fd;
        }
        if (errno != EEXIST)
            fail("creat", path, how);
    }
}

std::string commit_new_file(int fd, const std::string& path, const new_file_how& how)
{
    if (how.sync && fsync(fd) != 0)
        fail("sync", path, how);
    // An unnamed file is named through a second descriptor once the first is
    // closed: a write-back that fails (on a network file system, say) is
    // reported at the close of any descriptor of the file, and only a file
    // known whole gets the name. The second one's close has nothing left to
    // say. A process at its limit of descriptors has none to spare: the file
    // then takes a fresh name of its own while its one descriptor is open,
    // which is removed again where the close fails.
    const int spare = pending ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (!pending && spare < 0)
        name_unnamed(fd, path, how);
    if (close(fd) != 0)
        fail(how.close_op, path, how);
    const kept_file old = how.keep_old ? keep_old_file(path, how) : kept_file{};
    put_in_place(spare, path, how, old);
    if (spare >= 0)
        close(spare);
    // The rename lasts only once the folder is on disk too. Some file systems
    // can't sync a folder, and say so with EINVAL: theirs is not a failure.
    if (!how.sync)
        return old.name;
    const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && fsync(dir) != 0 && errno != EINVAL)
        fail("sync", path, how);
    if (dir >= 0)
        close(dir);
    return old.name;
}

std::string kept_name(const std::string& path, bool numbered)
{
    return numbered ? numbered_name(path, next_number(path)) : path + "~";
}

bool name_fits(const std::string& name)
{
    const long most = pathconf(folder_of(name).c_str(), _PC_NAME_MAX);
    return most < 0 || name.size() - (name.rfind('/') + 1) <= static_cast<std::size_t>(most);
}
