// answer.cpp - writing and reading a probe's answer
#include "answer.h"

#include <cstdlib>
#include <iterator>
#include <tuple>

namespace {

// Turns a section's fields into zero-terminated words and back, with one table giving both
// directions the section names and field counts. encode builds a single section and aborts when
// its caller breaks the rules. decode takes the whole answer, splits it into words, matches them
// to the table in order, and rejects all of it at the first thing that does not fit.
struct section_def {
    const char* name;
    std::size_t fields;
};

// In the order of the section enum, whose value is the index here and in decoded.
constexpr section_def defs[] = {
    {"setup", setup_field::count}, {"sparse", sparse_field::count},     {"blkid", blkid_field::count},
    {"magic", magic_field::count}, {"inner_blkid", blkid_field::count}, {"inner_magic", magic_field::count},
};
static_assert(std::size(defs) == std::tuple_size_v<decltype(decoded::sections)>);

} // namespace

std::string encode(section s, const std::vector<std::string>& fields)
{
    const section_def& def = defs[static_cast<std::size_t>(s)];
    if (fields.size() != def.fields)
        std::abort();
    std::string out = def.name;
    out += '\0';
    for (const std::string& field : fields) {
        out += field;
        out += '\0';
    }
    if (out.size() > max_section)
        std::abort();
    return out;
}

std::optional<decoded> decode(const std::string& answer)
{
    if (answer.size() > max_answer)
        return std::nullopt;
    std::vector<std::string> words;
    std::size_t from = 0;
    for (std::size_t nul; (nul = answer.find('\0', from)) != std::string::npos; from = nul + 1)
        words.push_back(answer.substr(from, nul - from));
    // Bytes after the last zero byte are a word cut short. An empty answer passes, with no section
    // set.
    if (from != answer.size())
        return std::nullopt;
    decoded d;
    std::size_t next = 0;
    for (std::size_t w = 0; w < words.size();) {
        // Searching from the row after the last one taken refuses repeats and wrong order: setup
        // then magic passes, magic then sparse runs off the table.
        std::size_t k = next;
        while (k < std::size(defs) && words[w] != defs[k].name)
            k++;
        if (k == std::size(defs) || w + 1 + defs[k].fields > words.size())
            return std::nullopt;
        const auto first = words.begin() + static_cast<std::ptrdiff_t>(w + 1);
        d.sections[k].emplace(first, first + static_cast<std::ptrdiff_t>(defs[k].fields));
        // Its name, its fields and their zero bytes.
        std::size_t length = words[w].size() + 1;
        for (const std::string& field : *d.sections[k])
            length += field.size() + 1;
        if (length > max_section)
            return std::nullopt;
        w += 1 + defs[k].fields;
        next = k + 1;
    }
    return d;
}
