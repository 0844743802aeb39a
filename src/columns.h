// columns.h - text laid out in columns and wrapped within a terminal's width, as the listing and the
// comparison write it
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// How many characters s is on a terminal: its UTF-8 characters, not bytes.
std::size_t width(const std::string& s);

/// The width to fit on fd: the terminal's, or 80 where it is none (or one
/// narrower than 40 columns).
std::size_t line_width(int fd);

/// Text broken at spaces into lines of at most `room` characters (a word
/// longer than that stands alone).
std::vector<std::string> wrapped(const std::string& text, std::size_t room);

/// Texts each on lines of their own, indented and wrapped to the width.
std::string indented(const std::vector<std::string>& texts, std::size_t indent, std::size_t line);

/// Rows in columns as wide as their widest cell: the columns `numeric` says
/// to the right, the others to the left, the last unpadded. A row may have
/// texts below it (`below`, by row), each on lines of their own, indented to
/// the second column and wrapped to the line's width.
std::string aligned(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<std::vector<std::string>>& below, const std::vector<bool>& numeric,
                    std::size_t line);

/// The widest line of a text.
std::size_t widest(const std::string& text);
