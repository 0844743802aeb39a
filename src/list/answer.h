// answer.h - what a probe's child tells the listing through its pipe, defined once for both sides
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

/// The child's answer is a few sections, each sent in one write so that a
/// child that dies later leaves it whole: the section's name, then its
/// fields, each ending in a zero byte. A child sends a section at most once,
/// in this order; the parent takes nothing else.
enum class section { setup, sparse, blkid, magic, inner_blkid, inner_magic };

/// "setup": the step of the child's set-up that failed, and its errno.
namespace setup_field {
enum : std::size_t { step, err, count };
}
/// "sparse", for a partition that begins with the sparse magic: why its
/// chunk table does not add up (empty where it does), then its header's block
/// size, chunk count and expanded size, all three empty where the header
/// failed its checks.
namespace sparse_field {
enum : std::size_t { why, block, chunks, expanded, count };
}
/// "blkid" and "inner_blkid" (of a sparse image's expanded bytes): libblkid's
/// result and errno, then its type, label and UUID.
namespace blkid_field {
enum : std::size_t { rc, err, type, label, uuid, count };
}
/// "magic" and "inner_magic": 0 and libmagic's description, or 1 and the
/// library's error.
namespace magic_field {
enum : std::size_t { failed, text, count };
}

/// The longest description passed on, and the longest of any other text
/// field; with the rest of its section each fits one write.
constexpr std::size_t max_description = 3000;
constexpr std::size_t max_value = 300;
/// A section is never longer, so that it reaches the pipe in one write (the
/// pipe's atomic size); a whole answer holds at most one of each.
constexpr std::size_t max_section = 4096;
constexpr std::size_t max_answer = 6 * max_section;

/// One section as the child writes it; the fields must be as many as the
/// section has, and fit max_section.
std::string encode(section s, const std::vector<std::string>& fields);

/// The sections of an answer, each with exactly its fields; none where the
/// answer makes no sense (too long, an unknown or repeated section, a section
/// out of order, longer than max_section or with the wrong number of fields,
/// bytes after the last).
struct decoded {
    std::array<std::optional<std::vector<std::string>>, 6> sections;
    const std::optional<std::vector<std::string>>& operator[](section s) const
    {
        return sections[static_cast<std::size_t>(s)];
    }
};
std::optional<decoded> decode(const std::string& answer);
