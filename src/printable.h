// printable.h - text from an image or a command line, made safe to show on a terminal
#pragma once

#include <string>

/// s with every byte that a terminal might obey shown as \xHH: control
/// characters (C0, DEL and the C1 range U+0080 to U+009F, which some
/// terminals take for escape sequences) and bytes that are not valid UTF-8;
/// a backslash is shown as \\. Valid UTF-8 text passes unchanged.
std::string printable(const std::string& s);
