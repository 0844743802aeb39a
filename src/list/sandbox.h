// sandbox.h - what confines a probe's child: isolated, limited, and filtered to the few system calls a probe
// needs
#pragma once

#include <sys/resource.h>

/// A probe takes milliseconds of CPU time: this only stops one gone wrong.
constexpr int cpu_seconds = 2;
/// Room for the libraries' data: far more than a probe needs.
constexpr rlim_t memory_limit = rlim_t{256} << 20;

/// The step of the confinement that failed, as a probe's answer names it,
/// and its error number; a null step where it went through.
struct sandbox_failure {
    const char* step = nullptr;
    int err = 0;
};

/// Nothing the libraries or the C library say reaches the listing's streams
/// (/dev/null on descriptors 0 to 2), no crash leaves a core file, nothing
/// of the user's environment stays in memory, and no capability is left: a
/// system call does no more than an ordinary user's would.
sandbox_failure isolate();

/// Closes every descriptor but 0 to 2, a and b, however high one was
/// inherited.
void keep_only(int a, int b);

/// CPU time, and where `memory`, data limited.
sandbox_failure limit(bool memory);

/// From here on, not a byte may be written to any file.
sandbox_failure stop_writing();

/// The filter, the same for every probe and for the check of whether the
/// system takes one: read, seek and map the partition and a sparse image's
/// expanded bytes (-1 where there are none), manage memory (never
/// executable, never shared, no other file mapped), glibc's private futex
/// waits and wakes, read the clock, write to the answer pipe, end, and
/// abort. Any other system call, or any other argument, ends the child at
/// once. Returns the errno of the system's refusal, or 0 when the filter is
/// in force; a rule that can't be added is a refusal too, never a weaker
/// filter.
int install_filter(int part, int expanded, int answer);
