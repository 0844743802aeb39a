// new_file.cpp - writing a file beside its final name and renaming it into place
#include "new_file.h"

#include "fatal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name in the folder that nothing has yet; created exclusively, so it never
// follows a symbolic link or takes over another's file.
std::string fresh_name(const std::string& folder)
{
    static std::mt19937 rng(std::random_device{}());
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = folder + "/.tarnifex-pack.";
    for (int i = 0; i < 8; i++)
        name += digits[rng() % 36];
    return name;
}

} // namespace

int create_new_file(const std::string& path)
{
    // A folder can't be replaced by a file: say so before any byte is copied.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        die_errno("creat", path);
    }
    const std::string folder = folder_of(path);
    // Unnamed, it can't outlive the process, even one that is killed; naming it
    // later goes through /proc.
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            die_errno("creat", path);
    }
    const signals_held held;
    for (;;) {
        const std::string name = fresh_name(folder);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            set_pending(name);
            return fd;
        }
        if (errno != EEXIST)
            die_errno("creat", path);
    }
}

void commit_new_file(int fd, const std::string& path)
{
    if (fsync(fd) != 0)
        die_errno("sync", path);
    if (!pending) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const signals_held held;
        for (;;) {
            const std::string name = fresh_name(folder_of(path));
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                set_pending(name);
                break;
            }
            if (errno != EEXIST)
                die_errno("rename", path);
        }
    }
    if (close(fd) != 0)
        die_errno("write", path);
    if (rename(pending, path.c_str()) != 0)
        die_errno("rename", path);
    clear_pending();
    // The rename lasts only once the folder is on disk too. Some file systems
    // can't sync a folder, and say so with EINVAL: theirs is not a failure.
    const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && fsync(dir) != 0 && errno != EINVAL)
        die_errno("sync", path);
    if (dir >= 0)
        close(dir);
}
