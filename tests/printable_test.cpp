// printable_test.cpp - what reaches a terminal of text from an image or a command line
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(printable, escapes_what_a_terminal_might_obey_and_keeps_text)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"boot.img", "boot.img"},
        {"a\\b", "a\\\\b"},
        {"line\nbreak", "line\\x0abreak"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        // UTF-8 text stays, from two bytes to four.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // C1 controls, encoded or raw, are escaped; U+00A0 right after them is not one.
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"\xc2\x80\xc2\xa0", "\\xc2\\x80\xc2\xa0"},
        {"\x9b"
         "2J",
         "\\x9b2J"},
        // Bytes that are not UTF-8: stray, overlong, a surrogate, past U+10FFFF, cut short.
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end\xe2\x82", "end\\xe2\\x82"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(printable(in), want) << want;
}

} // namespace
