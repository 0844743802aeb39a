// progress.cpp - a copy's progress on a terminal, rewritten in place
#include "progress.h"

#include "io.h"

#include <cstdio>
#include <utility>

#include <unistd.h>

namespace {

// The copy whose line is drawn, for a message that ends the run midway.
progress* drawn_now = nullptr;

// A line is drawn first after a second, then at most five times a second.
constexpr auto first_after = std::chrono::seconds(1);
constexpr auto redrawn_after = std::chrono::milliseconds(200);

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

} // namespace

progress::progress(std::string command, std::int64_t bytes)
    : who(std::move(command)), total(bytes), terminal(isatty(STDERR_FILENO) == 1)
{
}

progress::~progress() { clear(); }

// The line goes, and the cursor is back where it was: messages after it
// start on a clean line.
void progress::clear()
{
    if (drawn)
        write_full(STDERR_FILENO, "\r\033[K", 4);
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
    const double seconds = std::chrono::duration<double>(now - start).count();
    const std::string line = "\r" + who + ": " + amount(static_cast<double>(done)) + " of " +
                             amount(static_cast<double>(total)) + ", " +
                             amount(static_cast<double>(done) / seconds) + "/s\033[K";
    drawn = write_full(STDERR_FILENO, line.data(), line.size()) || drawn;
    if (drawn)
        drawn_now = this;
}
