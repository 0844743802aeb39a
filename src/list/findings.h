// findings.h - what a probe found in a partition's bytes, as the listing shows it
#pragma once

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
