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
enum class section { setup, blkid, magic };

/// "setup": the step of the child's set-up that failed, and its errno.
namespace setup_field {
enum : std::size_t { step, err, count };
}
/// "blkid": libblkid's result and errno, then its type, label and UUID.
namespace blkid_field {
enum : std::size_t { rc, err, type, label, uuid, count };
}
/// "magic": 0 and libmagic's description, or 1 and the library's error.
namespace magic_field {
enum : std::size_t { failed, text, count };
}

/// The longest description passed on; with the rest it fits one pipe write.
constexpr std::size_t max_description = 3000;
/// A whole answer is never longer: anything longer is no answer.
constexpr std::size_t max_answer = 4096;

/// One section as the child writes it; the fields must be as many as the
/// section has.
std::string encode(section s, const std::vector<std::string>& fields);

/// The sections of an answer, each with exactly its fields; none where the
/// answer makes no sense (too long, an unknown or repeated section, a section
/// out of order or with the wrong number of fields, bytes after the last).
struct decoded {
    std::array<std::optional<std::vector<std::string>>, 3> sections;
    const std::optional<std::vector<std::string>>& operator[](section s) const
    {
        return sections[static_cast<std::size_t>(s)];
    }
};
std::optional<decoded> decode(const std::string& answer);
