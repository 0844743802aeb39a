// printable.cpp - escaping control characters and bytes that are not UTF-8
#include "printable.h"

#include <cstdio>
#include <string>

namespace {

void escape(std::string& out, unsigned char c)
{
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
}

// The length of the valid UTF-8 sequence at s[at], 0 if there is none there
// (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t sequence_at(const std::string& s, std::size_t at)
{
    const auto byte = [&](std::size_t k) -> unsigned char {
        return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0;
    };
    const unsigned char c = byte(0);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    if (n == 0 || byte(1) < lo || byte(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; k++)
        if (byte(k) < 0x80 || byte(k) > 0xbf)
            return 0;
    return n;
}

} // namespace

std::string printable(const std::string& s)
{
    std::string out;
    for (std::size_t at = 0; at < s.size();) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c == '\\') {
            out += "\\\\";
            at++;
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            at++;
        } else {
            const std::size_t n = c >= 0x80 ? sequence_at(s, at) : 0;
            // The C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
            const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(s[at + 1]) < 0xa0;
            if (n > 0 && !c1) {
                out.append(s, at, n);
                at += n;
                continue;
            }
            // A C0 control or DEL, each byte of a C1 control, or a byte that
            // starts no valid sequence.
            for (const std::size_t stop = at + (c1 ? 2 : 1); at < stop; at++)
                escape(out, static_cast<unsigned char>(s[at]));
        }
    }
    return out;
}
