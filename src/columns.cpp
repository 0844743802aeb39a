// columns.cpp - text laid out in columns and wrapped within a terminal's width
#include "columns.h"

#include "io.h"

#include <algorithm>

// Columns are as wide as the characters in them, not the bytes.
std::size_t width(const std::string& s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The width to fit: the terminal's, or 80 where there is none.
std::size_t line_width(int fd)
{
    const unsigned columns = terminal_columns(fd);
    return columns >= 40 ? columns : 80;
}

// Text broken at spaces into lines of at most `room` characters (a word
// longer than that stands alone).
std::vector<std::string> wrapped(const std::string& text, std::size_t room)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t space = text.find(' ', from);
        if (space == std::string::npos)
            space = text.size();
        const std::string word = text.substr(from, space - from);
        if (!line.empty() && width(line) + 1 + width(word) > room) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = space + 1;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Texts below a row, each on lines of its own, indented and wrapped to the
// width.
std::string indented(const std::vector<std::string>& texts, std::size_t indent, std::size_t line)
{
    std::string out;
    for (const std::string& text : texts)
        for (const std::string& piece : wrapped(text, line > indent + 20 ? line - indent : 20))
            out += std::string(indent, ' ') + piece + '\n';
    return out;
}

// Columns as wide as their widest cell: numbers to the right, words to the
// left, the last column unpadded. A row may have texts below it, each on
// lines of its own, indented to the second column and wrapped to the width.
std::string aligned(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<std::vector<std::string>>& below, const std::vector<bool>& numeric,
                    std::size_t line)
{
    std::vector<std::size_t> widths(rows[0].size());
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); c++)
            widths[c] = std::max(widths[c], width(row[c]));
    const std::size_t indent = widths[0] + 1;
    std::string out;
    for (std::size_t r = 0; r < rows.size(); r++) {
        const auto& row = rows[r];
        for (std::size_t c = 0; c < row.size(); c++) {
            const std::string pad(widths[c] - width(row[c]), ' ');
            if (c > 0)
                out += ' ';
            const bool number = c < numeric.size() && numeric[c];
            out += number ? pad + row[c] : c + 1 < row.size() ? row[c] + pad : row[c];
        }
        out += '\n';
        if (r < below.size())
            out += indented(below[r], indent, line);
    }
    return out;
}

// The widest line of a table.
std::size_t widest(const std::string& text)
{
    std::size_t most = 0;
    for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        most = std::max(most, width(text.substr(from, nl - from)));
    return most;
}
