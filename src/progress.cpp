// progress.cpp - a copy's progress on a terminal: rewritten in place, fitted, cleared on the way out
#include "progress.h"

#include "io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace {

// The copy whose line is drawn, for a message that ends the run midway.
progress* drawn_now = nullptr;

// A line is drawn first after a second, then at most five times a second.
constexpr auto first_after = std::chrono::seconds(1);
constexpr auto redrawn_after = std::chrono::milliseconds(200);

// Narrower than this, a terminal has no room for a line that says anything
// beside what is already on it.
constexpr unsigned min_columns = 20;
// A terminal that gives no width (a pseudo-terminal nobody sized gives 0) is
// taken to be as wide as the classic one.
constexpr unsigned unsized_columns = 80;

constexpr char clear_line[] = "\r\033[K";
constexpr std::size_t clear_line_size = sizeof clear_line - 1;

// What the signal handlers share with the drawing: whether a line is on the
// screen, and whether the width is to be read again before the next line
// (at the first one too).
volatile std::sig_atomic_t on_screen = 0;
volatile std::sig_atomic_t resized = 1;
unsigned columns_now = unsized_columns;

// The disposition each signal had before the line's own handler, filled in
// before that handler is installed.
struct sigaction before[NSIG];

// Signals whose default ends the process and that come from outside it: the
// keyboard's, a hang-up, kill's, a closed pipe, the limits. Faults of the
// process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// are left to their handlers, a sanitizer's that may need its own stack.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2,  SIGALRM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// 512 MiB, 1.0 GiB: as dd's and pv's lines give amounts.
std::string amount(double n)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    for (; n >= 1024 && u + 1 < std::size(units); u++)
        n /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, n < 10 && u > 0 ? "%.1f %s" : "%.0f %s", n, units[u]);
    return text;
}

void pass_on(int sig, siginfo_t* info, void* context)
{
    const struct sigaction& b = before[sig];
    if (b.sa_flags & SA_SIGINFO)
        b.sa_sigaction(sig, info, context);
    else if (b.sa_handler != SIG_DFL && b.sa_handler != SIG_IGN)
        b.sa_handler(sig);
}

void on_ending_signal(int sig, siginfo_t* info, void* context)
{
    const int err = errno;
    if (on_screen) {
        on_screen = 0;
        // Nothing more can be done about a line that the terminal refuses.
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, clear_line, clear_line_size);
    }
    errno = err;
    const struct sigaction& b = before[sig];
    if ((b.sa_flags & SA_SIGINFO) || b.sa_handler != SIG_DFL) {
        pass_on(sig, info, context);
        return;
    }
    // The default action, as the signal would have had it: blocked while the
    // handler runs, it is taken again as the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_resize(int sig, siginfo_t* info, void* context)
{
    resized = 1;
    pass_on(sig, info, context);
}

void install(int sig, void (*handler)(int, siginfo_t*, void*), bool over_ignored)
{
    if (sigaction(sig, nullptr, &before[sig]) != 0)
        return;
    const struct sigaction& b = before[sig];
    if (!over_ignored && !(b.sa_flags & SA_SIGINFO) && b.sa_handler == SIG_IGN)
        return;
    struct sigaction act {};
    act.sa_sigaction = handler;
    sigfillset(&act.sa_mask);
    // SA_RESTART: the calls that a handler passed on to returns from go on as
    // they went before it was there.
    act.sa_flags = SA_SIGINFO | SA_RESTART | (b.sa_flags & SA_ONSTACK);
    sigaction(sig, &act, nullptr);
}

// Installed when the first line is drawn, not before: the packer's new file
// installs its handler only where it finds the default, and it is created
// before any copy starts. Signals that the process ignores stay ignored.
void watch_signals()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    for (const int sig : ending_signals)
        install(sig, on_ending_signal, false);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        install(sig, on_ending_signal, false);
    install(SIGWINCH, on_resize, true);
}

unsigned columns_of_stderr()
{
    const unsigned columns = terminal_columns(STDERR_FILENO);
    return columns == 0 ? unsized_columns : columns;
}

} // namespace

std::string progress_line(const std::string& who, std::int64_t done, std::int64_t total, double per_second,
                          unsigned columns)
{
    if (columns < min_columns)
        return "";
    std::string so_far = amount(static_cast<double>(done));
    std::string named = who;
    named += ": ";
    named += so_far;
    std::string of = named;
    of += " of ";
    of += amount(static_cast<double>(total));
    std::string rated = of;
    rated += ", ";
    rated += amount(per_second);
    rated += "/s";
    // The rate goes first, then the total, then the name; the amount alone
    // (8 characters at most) always fits.
    for (const std::string* line : {&rated, &of, &named, &so_far})
        if (line->size() < columns)
            return *line;
    return "";
}

progress::progress(std::string command, std::int64_t bytes)
    : who(std::move(command)), total(bytes), terminal(isatty(STDERR_FILENO) == 1)
{
}

progress::~progress() { clear(); }

// The line goes, and the cursor is back where it was: messages after it
// start on a clean line. Marked gone only once cleared, so that a signal in
// between clears it again rather than not at all.
void progress::clear()
{
    if (drawn)
        write_full(STDERR_FILENO, clear_line, clear_line_size);
    on_screen = 0;
    drawn = false;
    if (drawn_now == this)
        drawn_now = nullptr;
}

void clear_progress()
{
    if (drawn_now)
        drawn_now->clear();
}

void progress::add(std::int64_t n)
{
    // Saturating: what a sparse header claims may add up past 2^63.
    done = n > INT64_MAX - done ? INT64_MAX : done + n;
    if (!terminal)
        return;
    const clock::time_point now = clock::now();
    if (now - start < first_after || (drawn && now - last < redrawn_after))
        return;
    last = now;
    if (resized) {
        resized = 0;
        columns_now = columns_of_stderr();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    const std::string line =
        progress_line(who, done, total, static_cast<double>(done) / seconds, columns_now);
    if (line.empty()) {
        clear();
        return;
    }
    watch_signals();
    // On the screen from before the write, so that a signal during it
    // clears what it wrote.
    on_screen = 1;
    const std::string drawing = "\r" + line + "\033[K";
    drawn = write_full(STDERR_FILENO, drawing.data(), drawing.size()) || drawn;
    on_screen = drawn;
    if (drawn)
        drawn_now = this;
}
