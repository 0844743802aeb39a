// sandbox.h - a scratch folder per test, and running the built tool in it
#pragma once

#include "image_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

/// The tool under test: CTest names the build's own binary, and the same
/// tests run against any other build named in TARNIFEX_BIN.
inline std::string tool_path()
{
    const char* p = std::getenv("TARNIFEX_BIN");
    return p ? p : TARNIFEX_DEFAULT_BIN;
}

/// The fault shim to preload into the tool, or empty where the build has none.
inline std::string shim_path()
{
    const char* p = std::getenv("TARNIFEX_SHIM");
    return p ? p : TARNIFEX_DEFAULT_SHIM;
}

inline bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    bytes b(fs::file_size(p));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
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
    std::vector<std::string> env;
    rlim_t fsize = RLIM_INFINITY;
    std::string argv0 = "tarnifex";
    std::string stdin_data;
    bool stdin_pipe = false;
    // Standard descriptors the tool starts without.
    std::vector<int> closed;
    // Seconds before the tool is killed as hung (status 128 + SIGKILL); 0: wait.
    unsigned timeout = 0;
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

    /// Runs the tool with args in the work folder (or in cwd below it), with
    /// umask 0 and SIGXFSZ ignored, so a write past a file-size limit fails
    /// with EFBIG instead of killing the tool.
    run_result run(const std::vector<std::string>& args, const run_options& o = {},
                   const std::string& cwd = ".") const
    {
        const std::string out = (logs / "out").string();
        const std::string err = (logs / "err").string();
        int in[2] = {-1, -1};
        if (o.stdin_pipe && pipe(in) != 0)
            return {};

        std::vector<char*> argv{const_cast<char*>(o.argv0.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The extra settings come first, so they win over inherited ones.
        std::vector<char*> envp;
        for (const auto& kv : o.env)
            envp.push_back(const_cast<char*>(kv.c_str()));
        for (char** e = environ; *e; e++)
            envp.push_back(*e);
        envp.push_back(nullptr);

        // posix_spawn, not fork: copying a sanitized test process's page
        // tables for every run would cost more than the run itself.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, (dir / cwd).c_str());
        if (o.stdin_pipe) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addclose(&fa, in[1]);
        }
        // A closed stream leaves its log empty.
        std::ofstream(out).close();
        std::ofstream(err).close();
        auto is_closed = [&](int fd) { return std::count(o.closed.begin(), o.closed.end(), fd) > 0; };
        if (!is_closed(1))
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_TRUNC, 0600);
        if (!is_closed(2))
            posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_TRUNC, 0600);
        for (int fd : o.closed)
            posix_spawn_file_actions_addclose(&fa, fd);

        // The limits and the mask are inherited; the test process sets them
        // around the spawn and puts its own back.
        rlimit old_lim{};
        getrlimit(RLIMIT_FSIZE, &old_lim);
        const rlimit lim{o.fsize, old_lim.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
        const auto old_sig = signal(SIGXFSZ, SIG_IGN);
        const mode_t old_mask = umask(0);
        pid_t pid = -1;
        const std::string bin = tool_path();
        const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
        umask(old_mask);
        signal(SIGXFSZ, old_sig);
        setrlimit(RLIMIT_FSIZE, &old_lim);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return {};

        if (o.stdin_pipe) {
            close(in[0]);
            if (write(in[1], o.stdin_data.data(), o.stdin_data.size()) < 0)
                return {};
            close(in[1]);
        }
        int ws = 0;
        for (unsigned waited = 0; waitpid(pid, &ws, o.timeout ? WNOHANG : 0) == 0; waited++) {
            if (waited == o.timeout * 1000)
                kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run_result r;
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.out = text(out);
        r.err = text(err);
        return r;
    }
};
