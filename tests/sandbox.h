// sandbox.h - a scratch folder per test, and running the built tool in it
#pragma once

#include "image_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

/// The command under test (tarnifex, tarnifex-list, tarnifex-pack,
/// tarnifex-cat, tarnifex-mount or tarnifex-diff): CTest names the build's own
/// binaries, and the same tests run against any other build named in
/// TARNIFEX_BIN, TARNIFEX_LIST_BIN, TARNIFEX_PACK_BIN, TARNIFEX_CAT_BIN,
/// TARNIFEX_MOUNT_BIN or TARNIFEX_DIFF_BIN.
inline std::string tool_path(const std::string& tool = "tarnifex")
{
    static const std::map<std::string, std::pair<const char*, const char*>> tools = {
        {"tarnifex", {"TARNIFEX_BIN", TARNIFEX_DEFAULT_BIN}},
        {"tarnifex-list", {"TARNIFEX_LIST_BIN", TARNIFEX_DEFAULT_LIST_BIN}},
        {"tarnifex-pack", {"TARNIFEX_PACK_BIN", TARNIFEX_DEFAULT_PACK_BIN}},
        {"tarnifex-cat", {"TARNIFEX_CAT_BIN", TARNIFEX_DEFAULT_CAT_BIN}},
        {"tarnifex-mount", {"TARNIFEX_MOUNT_BIN", TARNIFEX_DEFAULT_MOUNT_BIN}},
        {"tarnifex-diff", {"TARNIFEX_DIFF_BIN", TARNIFEX_DEFAULT_DIFF_BIN}},
    };
    const auto& [var, built] = tools.at(tool);
    const char* p = std::getenv(var);
    return p ? p : built;
}

/// The fault shim to preload into the tool, or empty where the build has none.
inline std::string shim_path()
{
    const char* p = std::getenv("TARNIFEX_SHIM");
    return p ? p : TARNIFEX_DEFAULT_SHIM;
}

/// Whether the commands run under an emulator (qemu-user), which refuses the
/// listing's probe its system-call filter.
inline bool emulated() { return std::getenv("TARNIFEX_EMULATED") != nullptr; }

/// tarnifex-list's arguments for a test that needs the partitions' contents:
/// under an emulator, which has no system-call filter, the probe runs only
/// with --no-sandbox.
inline std::vector<std::string> list_args(std::vector<std::string> args)
{
    if (emulated())
        args.insert(args.begin(), "--no-sandbox");
    return args;
}

/// The lines of a command's output.
inline std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    bytes b(fs::file_size(p));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

inline void write_file(const fs::path& p, const bytes& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

inline std::string text(const fs::path& p)
{
    const bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

struct run_result {
    int status = -1;
    std::string out, err;
};

struct run_options {
    std::string tool = "tarnifex";
    std::vector<std::string> env;
    rlim_t fsize = RLIM_INFINITY;
    // The name it is started as; the tool's own when empty.
    std::string argv0;
    std::string stdin_data;
    bool stdin_pipe = false;
    // Standard descriptors the tool starts without.
    std::vector<int> closed;
    // Seconds before the tool is killed as hung (status 128 + SIGKILL); 0: wait.
    unsigned timeout = 0;
    // Where stdout goes instead of its log, such as /dev/full; appended to
    // rather than emptied where stdout_append says so.
    std::string stdout_file;
    // Where stderr goes instead of its log, such as a terminal's /dev/pts/N;
    // its log then stays empty.
    std::string stderr_file;
    bool stdout_append = false;
    // stdout_file opened for reading and writing as it is, neither emptied
    // nor appended to, as a shell's 1<>FILE opens it.
    bool stdout_in_place = false;
    // stdout is a pipe that nobody reads: the first write raises SIGPIPE.
    bool stdout_broken_pipe = false;
    // stdout is a pipe that the test reads to its end.
    bool stdout_pipe = false;
    // SIGXFSZ ignored, so that a write past fsize fails with EFBIG; otherwise
    // it ends the tool, as it would by default.
    bool ignore_xfsz = true;
    // A file opened for reading and writing as descriptor 7, as a shell's
    // 7<>FILE would pass it on.
    std::string fd7_file;
    // Files opened for reading and writing at the descriptors given, which
    // the test process must not use itself: they are opened there and
    // inherited, so a number above the tool's soft limit (nofile) is open all
    // the same, as a descriptor inherited before a limit was lowered is.
    std::vector<std::pair<int, std::string>> fd_files;
    // RLIMIT_NOFILE's soft limit, lowered for the tool; the test process's where 0.
    rlim_t nofile = 0;
    // RLIMIT_CORE, for a tool that must leave no core file however large the
    // limit.
    rlim_t core = 0;
    // SIGCHLD inherited as ignored.
    bool ignore_sigchld = false;
    // stdout (a pipe) non-blocking, as a reader sharing its file may make it.
    bool stdout_nonblocking = false;
};

/// A fresh folder that is removed again with everything in it.
struct sandbox {
    fs::path dir;
    fs::path logs;

    sandbox()
    {
        std::string t = (fs::temp_directory_path() / "tarnifex-test-XXXXXX").string();
        dir = mkdtemp(t.data());
        logs = dir / ".logs";
        fs::create_directory(logs);
        dir /= "work";
        fs::create_directory(dir);
    }
    ~sandbox() { fs::remove_all(dir.parent_path()); }

    /// Writes the image that `recipe` makes, if there is one, to fw.bin in the
    /// work folder; its bytes, or none.
    bytes place_image(const std::function<image_builder()>& recipe) const
    {
        if (!recipe)
            return {};
        const image_builder img = recipe();
        img.write((dir / "fw.bin").string());
        return img.build();
    }

    /// The names in the work folder, without reading the files.
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            all.push_back(fs::relative(e.path(), dir).string());
        std::sort(all.begin(), all.end());
        return all;
    }

    /// The files left in the work folder, by path relative to it.
    std::map<std::string, bytes> files() const
    {
        std::map<std::string, bytes> all;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && !e.is_symlink())
                all[fs::relative(e.path(), dir).string()] = slurp(e.path());
        return all;
    }

    /// A run of the tool in the background.
    struct running {
        pid_t pid = -1;
        unsigned timeout = 0;
        fs::path out, err;
        // The read end of stdout, where it is a pipe.
        int out_pipe = -1;
    };

    /// The tool's standard streams and descriptor 7 as the options say; a
    /// closed stream leaves its log empty.
    static void redirect(posix_spawn_file_actions_t& fa, const run_options& o, running& r, const int out[2])
    {
        std::ofstream(r.out).close();
        std::ofstream(r.err).close();
        auto is_closed = [&](int fd) { return std::count(o.closed.begin(), o.closed.end(), fd) > 0; };
        if (o.stdout_broken_pipe || o.stdout_pipe) {
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            if (o.stdout_broken_pipe)
                close(out[0]);
            else
                r.out_pipe = out[0];
        } else if (!is_closed(1)) {
            posix_spawn_file_actions_addopen(
                &fa, 1, o.stdout_file.empty() ? r.out.c_str() : o.stdout_file.c_str(),
                o.stdout_in_place ? O_RDWR : O_WRONLY | (o.stdout_append ? O_APPEND : O_TRUNC), 0600);
        }
        if (!is_closed(2))
            posix_spawn_file_actions_addopen(&fa, 2,
                                             o.stderr_file.empty() ? r.err.c_str() : o.stderr_file.c_str(),
                                             O_WRONLY | (o.stderr_file.empty() ? O_TRUNC : 0), 0600);
        for (int fd : o.closed)
            posix_spawn_file_actions_addclose(&fa, fd);
        if (!o.fd7_file.empty())
            posix_spawn_file_actions_addopen(&fa, 7, o.fd7_file.c_str(), O_RDWR, 0);
    }

    /// The tool starts with the default action for SIGPIPE (and SIGXFSZ where
    /// it is not to be ignored), whatever the test process has.
    static void default_signals(posix_spawnattr_t& attr, const run_options& o)
    {
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (!o.ignore_xfsz)
            sigaddset(&defaults, SIGXFSZ);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }

    /// The test process's environment with the extra settings, which replace
    /// inherited ones of the same name.
    static std::vector<char*> environment(const std::vector<std::string>& extra)
    {
        std::vector<char*> envp;
        std::size_t inherited = 0;
        while (environ[inherited])
            inherited++;
        envp.reserve(extra.size() + inherited + 1);
        for (const auto& kv : extra)
            envp.push_back(const_cast<char*>(kv.c_str()));
        for (char** e = environ; *e; e++) {
            const std::string name(*e, std::strcspn(*e, "="));
            if (std::none_of(extra.begin(), extra.end(), [&](const std::string& kv) {
                    return kv.compare(0, name.size() + 1, name + "=") == 0;
                }))
                envp.push_back(*e);
        }
        envp.push_back(nullptr);
        return envp;
    }

    /// The files opened at their numbers in this process, to be inherited:
    /// the numbers done, fewer than asked where one was taken or can't be had.
    static std::vector<int> open_inherited(const std::vector<std::pair<int, std::string>>& files,
                                           const rlimit& lim)
    {
        std::vector<int> done;
        // Room for a high number while the files are opened.
        const rlimit room{lim.rlim_max, lim.rlim_max};
        setrlimit(RLIMIT_NOFILE, &room);
        for (const auto& [number, file] : files) {
            const int fd = fcntl(number, F_GETFD) < 0 ? open(file.c_str(), O_RDWR | O_CLOEXEC) : -1;
            // Opened at the number itself, it is inherited once O_CLOEXEC is off;
            // dup2 leaves it off in the copy.
            const bool placed =
                fd >= 0 && (fd == number ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, number) == number);
            if (fd >= 0 && (fd != number || !placed))
                close(fd);
            if (!placed)
                break;
            done.push_back(number);
        }
        setrlimit(RLIMIT_NOFILE, &lim);
        return done;
    }

    /// Starts the tool with args in the work folder (or in cwd below it), with
    /// umask 0 and SIGXFSZ ignored, so a write past a file-size limit fails
    /// with EFBIG instead of killing the tool.
    running start(const std::vector<std::string>& args, const run_options& o = {},
                  const std::string& cwd = ".") const
    {
        running r;
        r.timeout = o.timeout;
        r.out = logs / "out";
        r.err = logs / "err";
        int in[2] = {-1, -1};
        if (o.stdin_pipe && pipe(in) != 0)
            return r;
        int broken[2] = {-1, -1};
        if ((o.stdout_broken_pipe || o.stdout_pipe) && pipe2(broken, O_CLOEXEC) != 0)
            return r;

        const std::string argv0 = o.argv0.empty() ? o.tool : o.argv0;
        std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp = environment(o.env);

        // posix_spawn, not fork: copying a sanitized test process's page
        // tables for every run would cost more than the run itself.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, (dir / cwd).c_str());
        if (o.stdin_pipe) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addclose(&fa, in[1]);
        }
        redirect(fa, o, r, broken);
        posix_spawnattr_t attr;
        default_signals(attr, o);

        // The limits and the mask are inherited; the test process sets them
        // around the spawn and puts its own back.
        rlimit old_lim{};
        getrlimit(RLIMIT_FSIZE, &old_lim);
        const rlimit lim{o.fsize, old_lim.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
        rlimit old_core{};
        getrlimit(RLIMIT_CORE, &old_core);
        const rlimit core{std::min(o.core, old_core.rlim_max), old_core.rlim_max};
        setrlimit(RLIMIT_CORE, &core);
        const auto old_sig = signal(SIGXFSZ, o.ignore_xfsz ? SIG_IGN : SIG_DFL);
        const auto old_chld = signal(SIGCHLD, o.ignore_sigchld ? SIG_IGN : SIG_DFL);
        if (o.stdout_nonblocking && (o.stdout_pipe || o.stdout_broken_pipe))
            fcntl(broken[1], F_SETFL, O_NONBLOCK);
        rlimit old_nofile{};
        getrlimit(RLIMIT_NOFILE, &old_nofile);
        const std::vector<int> inherited = open_inherited(o.fd_files, old_nofile);
        const rlimit nofile{o.nofile ? std::min(o.nofile, old_nofile.rlim_max) : old_nofile.rlim_cur,
                            old_nofile.rlim_max};
        setrlimit(RLIMIT_NOFILE, &nofile);
        const mode_t old_mask = umask(0);
        const std::string bin = tool_path(o.tool);
        const int rc = inherited.size() == o.fd_files.size()
                           ? posix_spawn(&r.pid, bin.c_str(), &fa, &attr, argv.data(), envp.data())
                           : EBADF;
        umask(old_mask);
        setrlimit(RLIMIT_NOFILE, &old_nofile);
        for (const int fd : inherited)
            close(fd);
        signal(SIGCHLD, old_chld);
        signal(SIGXFSZ, old_sig);
        setrlimit(RLIMIT_CORE, &old_core);
        setrlimit(RLIMIT_FSIZE, &old_lim);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (o.stdout_broken_pipe || o.stdout_pipe)
            close(broken[1]);
        if (rc != 0) {
            r.pid = -1;
            return r;
        }
        if (o.stdin_pipe) {
            close(in[0]);
            if (write(in[1], o.stdin_data.data(), o.stdin_data.size()) < 0)
                r.pid = -1;
            close(in[1]);
        }
        return r;
    }

    /// Waits until the tool's stdout holds `what`; false if it ends first or
    /// ten seconds pass.
    static bool wait_for_output(const running& r, const std::string& what)
    {
        for (int waited = 0; waited < 10000; waited++) {
            if (text(r.out).find(what) != std::string::npos)
                return true;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    /// Waits for the tool to end: its status (128 + the signal's number when
    /// one ended it), stdout and stderr.
    static run_result finish(const running& r)
    {
        if (r.pid < 0)
            return {};
        std::string piped;
        if (r.out_pipe >= 0) {
            char buf[65536];
            for (ssize_t n; (n = read(r.out_pipe, buf, sizeof buf)) > 0;)
                piped.append(buf, static_cast<std::size_t>(n));
            close(r.out_pipe);
        }
        int ws = 0;
        for (unsigned waited = 0; waitpid(r.pid, &ws, r.timeout ? WNOHANG : 0) == 0; waited++) {
            if (waited == r.timeout * 1000)
                kill(r.pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run_result res;
        res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        res.out = r.out_pipe >= 0 ? piped : text(r.out);
        res.err = text(r.err);
        return res;
    }

    /// Runs the tool to its end.
    run_result run(const std::vector<std::string>& args, const run_options& o = {},
                   const std::string& cwd = ".") const
    {
        return finish(start(args, o, cwd));
    }
};

// Runs a system tool; its output, stdout and stderr together, and whether it succeeded.
inline std::pair<bool, std::string> run_tool(const std::vector<std::string>& args, const fs::path& log)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int ws = 0;
    const bool ok = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 &&
                    waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    posix_spawn_file_actions_destroy(&fa);
    std::string out = fs::exists(log) ? text(log) : "";
    return {ok, out.substr(0, out.find('\n'))};
}

// The system tool's path, or empty where it is missing (sbin may be off PATH).
inline std::string find_system_tool(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (fs::exists(fs::path(dir) / name))
            return (fs::path(dir) / name).string();
    return "";
}

// A change made to the system with a tool, such as attaching a loop device,
// undone at the end of the test whatever its outcome. `out` is the first line
// the tool printed: the device's name, or why it failed.
struct system_change {
    bool ok = false;
    std::string out;
    system_change(const std::vector<std::string>& args, fs::path log_file) : log(std::move(log_file))
    {
        std::tie(ok, out) = run_tool(args, log);
    }
    /// The tool call that undoes the change.
    void undo_with(std::vector<std::string> args) { undo = std::move(args); }
    ~system_change()
    {
        if (ok && !undo.empty())
            run_tool(undo, log);
    }
    system_change(const system_change&) = delete;
    system_change& operator=(const system_change&) = delete;

  private:
    std::vector<std::string> undo;
    fs::path log;
};

/// A loop device over `backing`, read-only unless `writable`, detached at
/// the end of the test. Where there can be none, `path` is empty and
/// `why_not` says why: not root, no losetup, or a system that refuses to
/// attach one.
struct loop_device {
    std::string path, why_not;
    loop_device(const fs::path& backing, const fs::path& log, bool writable = false)
    {
        if (geteuid() != 0) {
            why_not = "attaching a loop device needs root";
            return;
        }
        const std::string losetup = find_system_tool("losetup");
        if (losetup.empty()) {
            why_not = "losetup (util-linux) is missing";
            return;
        }
        std::vector<std::string> args = {losetup, "--find", "--show", backing.string()};
        if (!writable)
            args.insert(args.begin() + 3, "--read-only");
        attached = std::make_unique<system_change>(args, log);
        if (!attached->ok) {
            why_not = "losetup could not attach a loop device: " + attached->out;
            return;
        }
        attached->undo_with({losetup, "--detach", attached->out});
        path = attached->out;
    }

  private:
    std::unique_ptr<system_change> attached;
};

/// A pseudo-terminal, for a tool whose standard error is to be one: give
/// `path` as run_options::stderr_file, then `shown` is what it wrote there.
struct terminal {
    int master = -1;
    std::string path;
    terminal()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
    }
    ~terminal()
    {
        if (master >= 0)
            close(master);
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;
    std::string shown() const
    {
        std::string all;
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        return all;
    }
};
