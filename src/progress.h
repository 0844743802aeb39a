// progress.h - one line on a terminal that says how far a long copy has come
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

/// Bytes done of a copy, shown on standard error where it is a terminal and
/// the copy has run for a second: "tarnifex-cat: 512 MiB of 1.0 GiB,
/// 403 MiB/s", rewritten in place a few times a second, fitted to the
/// terminal's width (read again after SIGWINCH) and cleared when the copy
/// ends. From the first line drawn, a signal from outside whose default
/// ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE...) clears
/// the line and then takes its course: the handler there before, or the
/// default action. Elsewhere it shows nothing and installs nothing, and
/// what scripts and logs see is what they saw without it.
class progress {
  public:
    progress(std::string command, std::int64_t bytes);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    /// n more bytes done.
    void add(std::int64_t n);
    /// Whether it may show at all: copies then go in pieces small enough to
    /// count.
    bool shown() const { return terminal; }

    /// Takes the line away, where it is drawn.
    void clear();

  private:
    using clock = std::chrono::steady_clock;
    std::string who;
    std::int64_t total;
    std::int64_t done = 0;
    bool terminal;
    bool drawn = false;
    clock::time_point start = clock::now();
    clock::time_point last = start;
};

/// Takes away the line of the copy in progress, where one is drawn, so that
/// a message starts on a clean line: every message that ends a run calls it.
void clear_progress();

/// The line for a terminal of `columns` columns: the longest of "WHO: DONE
/// of TOTAL, RATE/s", "WHO: DONE of TOTAL", "WHO: DONE" and "DONE" that
/// stops short of the last column, so that it never wraps; empty below 20
/// columns.
std::string progress_line(const std::string& who, std::int64_t done, std::int64_t total, double per_second,
                          unsigned columns);
