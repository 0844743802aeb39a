// probe.h - what a partition holds, found by libblkid and libmagic in a child that can only read it
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

/// What libblkid and libmagic find in some bytes.
struct findings {
    /// The file system's or partition table's type, its label and UUID, as
    /// libblkid reports them; empty where it reports none.
    std::string type, label, uuid;
    /// libmagic's description of the first bytes; empty where it recognises
    /// nothing.
    std::string description;
};

/// A partition that begins with the Android sparse magic.
struct sparse_facts {
    /// Why its chunk table does not add up; empty where it does.
    std::string error;
    /// Its header's block size, chunk count and expanded size, where the
    /// header passed its checks; all 0 where it didn't.
    std::uint32_t block = 0;
    std::uint32_t chunks = 0;
    std::int64_t expanded = 0;
    /// What the expanded image holds, where the table adds up: libblkid on its
    /// first and last MiB, libmagic on its first 64 KiB.
    findings inner;
};

/// What libblkid and libmagic find in the partition's own bytes.
struct probe_answer : findings {
    /// Set where the partition begins with the sparse magic and the probe
    /// came so far.
    std::optional<sparse_facts> sparse;
    /// Why the probe gave no full answer; empty when it did. What libblkid
    /// found survives a failure in libmagic, which runs after it, and what
    /// was found of the partition's own bytes survives a failure on its
    /// expanded ones.
    std::string failure;
    /// The probe was stopped at the caller's deadline, before it finished:
    /// nothing is known.
    bool out_of_time = false;
};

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
