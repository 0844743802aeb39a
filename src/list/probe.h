// probe.h - what a partition holds, found by libblkid and libmagic in a child that can only read it
#pragma once

#include "findings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

using probe_clock = std::chrono::steady_clock;

/// Loads the magic database built into the listing, once, before any probe.
/// Empty, or why the database could not be loaded (the probes then describe
/// nothing).
std::string load_magic_database();

/// The version of the magic database built in, as its Debian package has it.
const char* magic_database_version();

/// How many probes of the image may run side by side: one per core, or one
/// where the image can't be opened anew for each.
std::size_t probes_at_once(int image);

/// The check of whether the system takes the probes' system-call filter,
/// running in a throwaway child that holds no descriptor of the image and
/// reads nothing, so that no probe's answer can decide it. It runs while the
/// listing goes on (reads the header, loads the magic database); what every
/// probe's child would otherwise find for itself (the time zone, what the
/// system's filters can do) is found once, in the listing, before it starts.
struct filter_check {
    int pid = -1;
    int answer = -1;
    int err = 0;
};
filter_check start_filter_check();

/// The check's outcome: 0 where the filter is taken, else the errno of its
/// refusal (a check that went wrong can't vouch for a filter: ENOSYS).
int filter_refusal(filter_check& check);

/// A probe running in a child process of its own.
struct probe_job {
    int pid = -1;
    int answer = -1;
    probe_clock::time_point stop;
    /// The stop is the caller's deadline rather than the probe's own limit.
    bool callers = false;
    /// Why it could not start, and its errno; empty and 0 when it runs.
    std::string failure;
    int err = 0;
};

/// Starts probing `size` bytes from `start` of the open image in a child
/// process, and where they are an Android sparse image its expanded bytes,
/// with the system-call filter unless `sandboxed` is false (only where the
/// system refuses it), without root's capabilities or the user's
/// environment, with CPU and memory limits, and a time-out at 5 s or
/// `deadline`, whichever comes first. Several may run at once.
probe_job start_probe(int image, std::int64_t start, std::int64_t size, bool sandboxed,
                      probe_clock::time_point deadline);

/// Waits for the probe's answer. Whatever the bytes did to the libraries, the
/// caller gets an answer or a failure, never a crash or a hang of its own.
probe_answer finish_probe(probe_job& job);

/// Stops a probe whose answer is no longer wanted.
void cancel_probe(probe_job& job);
