// output.h - the listing written to standard output: each piece whole, the first failure kept for the end
#pragma once

#include "cli.h"

#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::ordered_json;

/// Writes s whole at once, waiting on a pipe whose reader made it
/// non-blocking, where stdio would drop what does not fit; after a failure,
/// nothing more.
void print(const std::string& s);

/// One JSON document: names that are not UTF-8 get U+FFFD for each byte
/// that doesn't fit, so that it stays valid whatever the image is called.
void print_json(const json& doc);

/// Ends the run with `status`, or where a write failed (a full disk), with
/// the listing's "not written" status and a line saying why: a listing cut
/// short must not pass for a whole one.
[[noreturn]] void finish(const cli_command& c, int status);
