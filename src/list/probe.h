// probe.h - what a partition holds, found by libblkid in a child that can only read it
#pragma once

#include <cstdint>
#include <string>

struct probe_answer {
    /// The file system's or partition table's type, its label and UUID, as the
    /// library reports them; empty where it reports none.
    std::string type, label, uuid;
    /// Why the probe gave no answer; empty when it did.
    std::string failure;
    /// Why the system refused the probe its system-call filter (an errno), 0
    /// when the filter was in force or the probe never got that far.
    int filter_refused = 0;
};

/// Probes `size` bytes from `start` of the open image in a child process with
/// a system-call filter, CPU and memory limits and a time-out. Whatever the
/// bytes do to the library, the caller gets an answer or a failure, never a
/// crash or a hang of its own.
probe_answer probe_part(int image, std::int64_t start, std::int64_t size);
