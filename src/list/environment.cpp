// environment.cpp - the environment the listing was started with, zeroed wherever it lies, so that no
// probe's child inherits a copy of a token or a path
#include "environment.h"

#include "io.h"
#include "magic_db.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Where the kernel laid out the process's arguments and environment.
struct start_areas {
    std::uintptr_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

// Fields 48 to 51 of /proc/self/stat; false where /proc can't say. The
// command name, the second field, may hold spaces and parentheses: the
// fields are counted from the last ')'.
bool find_start_areas(start_areas& a)
{
    char buf[4096];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read_full(fd, buf, sizeof buf);
    close(fd);
    const std::string_view stat(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string_view::npos)
        return false;
    std::string_view rest = stat.substr(paren + 1);
    std::uintptr_t wanted[4] = {};
    // The state, field 3, is the first after the name.
    for (int k = 3; k <= 51; k++) {
        const std::size_t from = rest.find_first_not_of(" \n");
        if (from == std::string_view::npos)
            return false;
        rest.remove_prefix(from);
        const std::size_t len = std::min(rest.find_first_of(" \n"), rest.size());
        if (k >= 48) {
            const auto [stop, err] = std::from_chars(rest.data(), rest.data() + len, wanted[k - 48]);
            if (err != std::errc() || stop != rest.data() + len)
                return false;
        }
        rest.remove_prefix(len);
    }
    a = {wanted[0], wanted[1], wanted[2], wanted[3]};
    return a.env_start != 0 && a.env_start < a.env_end && a.arg_start <= a.arg_end;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Memory where the kernel says it is: only an address from /proc is made a
// pointer.
char* at_address(std::uintptr_t address)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<char*>(address);
}

// Shorter ones would match bytes that have nothing to do with the environment.
constexpr std::size_t min_needle = 3;
// A sanitizer's shadow memory is far larger, and holds no copy.
constexpr std::uintptr_t max_scan = std::uintptr_t{64} << 20;

// What to find and zero elsewhere: bytes of the environment block.
struct needle {
    const unsigned char* at;
    std::size_t len;
};

struct needle_set {
    std::vector<needle> all;
    // A quick first look at each byte, in plain arrays that cost no call even
    // in a build without optimisation: whether a needle begins with it, and
    // with the three from it, as far as a 16-bit hash of them tells.
    bool firsts[256] = {};
    std::uint64_t heads[1024] = {};

    static std::size_t hash(unsigned char a, unsigned char b, unsigned char c)
    {
        const std::uint32_t three = a | std::uint32_t{b} << 8 | std::uint32_t{c} << 16;
        return (three * 2654435761U) >> 16;
    }

    void add(const char* at, std::size_t len)
    {
        if (len < min_needle)
            return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(at);
        all.push_back({bytes, len});
        firsts[bytes[0]] = true;
        const std::size_t h = hash(bytes[0], bytes[1], bytes[2]);
        heads[h / 64] |= std::uint64_t{1} << h % 64;
    }
};

// Each string of the environment block, and each directory of
// LD_LIBRARY_PATH, of which the loader keeps copies to search. glibc's
// parser of GLIBC_TUNABLES puts NULs into the value in the block: each piece
// is a string of its own, and found in a copy of the whole.
needle_set needles_in(const char* block, std::size_t size)
{
    needle_set set;
    constexpr std::string_view path_var = "LD_LIBRARY_PATH=";
    for (std::size_t at = 0; at < size;) {
        const std::string_view s(block + at, strnlen(block + at, size - at));
        set.add(s.data(), s.size());
        for (std::size_t from = path_var.size(); starts_with(s, path_var) && from <= s.size();) {
            std::size_t len = std::min(s.find_first_of(":;", from), s.size()) - from;
            const std::size_t next = from + len + 1;
            // The loader drops a directory's trailing slashes.
            while (len > 1 && s[from + len - 1] == '/')
                len--;
            set.add(s.data() + from, len);
            from = next;
        }
        at += s.size() + 1;
    }
    return set;
}

// Memory of any type, read in words.
using word __attribute__((may_alias)) = std::uint64_t;

// Zeroes each copy of a needle in [from, to), the longest where several
// begin at one byte. Not instrumented: it reads whatever the process holds,
// a sanitizer's poisoned bytes too.
__attribute__((no_sanitize("address"))) void zero_copies(std::uintptr_t from, std::uintptr_t to,
                                                         const needle_set& set)
{
    auto* const end = reinterpret_cast<unsigned char*>(at_address(to));
    for (auto* p = reinterpret_cast<unsigned char*>(at_address(from)); p + min_needle <= end; p++) {
        // Most of it is zeros, passed over a word at a time.
        if (reinterpret_cast<std::uintptr_t>(p) % sizeof(word) == 0 && end - p >= 8 &&
            *reinterpret_cast<const word*>(p) == 0) {
            p += sizeof(word) - 1;
            continue;
        }
        if (!set.firsts[p[0]])
            continue;
        const std::size_t h = needle_set::hash(p[0], p[1], p[2]);
        if ((set.heads[h / 64] >> h % 64 & 1) == 0)
            continue;
        std::size_t longest = 0;
        for (const needle& n : set.all) {
            std::size_t same = 0;
            if (n.len > longest && n.len <= static_cast<std::size_t>(end - p))
                while (same < n.len && p[same] == n.at[same])
                    same++;
            if (same == n.len && same > longest)
                longest = same;
        }
        // volatile, so that no call to memset (which a sanitizer checks) is made of it.
        for (volatile unsigned char* q = p; longest > 0; longest--)
            *q++ = 0;
    }
}

// The process's mappings as /proc/self/maps lists them, read whole: read in
// pieces, with allocations of its own in between, it could name memory that
// is gone.
std::string read_maps()
{
    std::string text(std::size_t{1} << 16, '\0');
    for (;;) {
        const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "";
        const ssize_t n = read_full(fd, text.data(), text.size());
        close(fd);
        if (n < 0)
            return "";
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.assign(text.size() * 2, '\0');
    }
}

// A mapping that may hold a copy of the environment, and where: private,
// readable and writable, not the kernel's, and not too large.
bool may_hold_copy(std::string_view line, std::uintptr_t& from, std::uintptr_t& to)
{
    const char* end = line.data() + line.size();
    const auto [dash, err] = std::from_chars(line.data(), end, from, 16);
    if (err != std::errc() || dash == end || *dash != '-')
        return false;
    const auto [space, err2] = std::from_chars(dash + 1, end, to, 16);
    if (err2 != std::errc() || end - space < 5)
        return false;
    const std::string_view perms(space + 1, 4);
    const std::size_t name = line.find('[');
    const bool kernels = name != std::string_view::npos &&
                         (line.compare(name, 5, "[vvar") == 0 || line.compare(name, 10, "[vsyscall]") == 0);
    return perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p' && !kernels && to > from &&
           to - from <= max_scan;
}

// Zeroes the copies in every mapping that may hold one, but in the ranges
// to `skip`.
void zero_copies_in_maps(const needle_set& set, std::vector<std::pair<std::uintptr_t, std::uintptr_t>> skip)
{
    using range = std::pair<std::uintptr_t, std::uintptr_t>;
    std::sort(skip.begin(), skip.end());
    const std::string maps = read_maps();
    // All read before any is wiped: the text itself may hold a needle (a
    // directory of LD_LIBRARY_PATH that a library was loaded from).
    std::vector<range> ranges;
    ranges.reserve(static_cast<std::size_t>(std::count(maps.begin(), maps.end(), '\n')) + 1);
    for (std::size_t at = 0; at < maps.size();) {
        const std::size_t eol = std::min(maps.find('\n', at), maps.size());
        range r;
        if (may_hold_copy(std::string_view(maps).substr(at, eol - at), r.first, r.second))
            ranges.push_back(r);
        at = eol + 1;
    }
    for (auto [from, to] : ranges) {
        for (const auto& [s, e] : skip) {
            if (e <= from || s >= to)
                continue;
            if (s > from)
                zero_copies(from, s, set);
            from = std::max(from, e);
        }
        if (from < to)
            zero_copies(from, to, set);
    }
}

constexpr std::string_view tunables_var = "GLIBC_TUNABLES=";

// glibc keeps its own copy of GLIBC_TUNABLES, made at the original's length,
// and its parser puts NULs into one of the two: neither's strlen says how
// long the copy is, but both end where the original did. 0 where no
// original in the block matches the copy.
std::size_t tunables_length(const char* copy, const char* block, std::size_t size)
{
    for (std::size_t at = 0; at < size; at += strnlen(block + at, size - at) + 1) {
        const char* orig = block + at;
        if (!starts_with({orig, strnlen(orig, size - at)}, tunables_var))
            continue;
        std::size_t len = 0;
        while (at + len < size && (orig[len] != 0 || copy[len] != 0) &&
               (orig[len] == copy[len] || orig[len] == 0 || copy[len] == 0))
            len++;
        if (at + len < size && orig[len] == 0 && copy[len] == 0)
            return len;
    }
    return 0;
}

} // namespace

void forget_environment()
{
    start_areas a;
    if (!find_start_areas(a)) {
        // Without /proc, what environ points to: that much the child wipes too.
        for (char** var = environ; var && *var; var++)
            explicit_bzero(*var, std::strlen(*var));
        return;
    }
    char* const block = at_address(a.env_start);
    const std::size_t size = a.env_end - a.env_start;
    // Entries that glibc replaced with copies of its own, measured while they
    // and their originals are whole.
    std::vector<std::pair<char*, std::size_t>> moved;
    for (char** var = environ; var && *var; var++) {
        const auto at = reinterpret_cast<std::uintptr_t>(*var);
        if (at >= a.env_start && at < a.env_end)
            continue;
        std::size_t len = std::strlen(*var);
        if (std::strncmp(*var, tunables_var.data(), tunables_var.size()) == 0)
            len = std::max(len, tunables_length(*var, block, size));
        moved.emplace_back(*var, len);
    }
    const needle_set set = needles_in(block, size);
    // The block is wiped last, as the needles lie in it. The image's path is
    // in the arguments, and the magic database is the binary's own bytes.
    zero_copies_in_maps(set, {{a.env_start, a.env_end},
                              {a.arg_start, a.arg_end},
                              {reinterpret_cast<std::uintptr_t>(tarnifex_magic_db),
                               reinterpret_cast<std::uintptr_t>(tarnifex_magic_db_end)}});
    for (const auto& [var, len] : moved)
        explicit_bzero(var, len);
    explicit_bzero(block, size);
}
