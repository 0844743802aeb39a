// cli.h - the options, usage, --help and --version of the commands beside the unpacker, each from its own
// table
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

/// A command line that makes no sense, or asks for something the command
/// refuses as a mistake.
constexpr int status_usage = 64;

// The other exit statuses, each command's own where they differ; the man
// pages' EXIT STATUS sections say the same.
/// tarnifex-list: sound; listed, with problems; no header to list; the
/// listing could not be written.
constexpr int status_sound = 0;
constexpr int status_problems = 1;
constexpr int status_no_header = 2;
constexpr int status_unwritten = 3;
/// tarnifex-cat: written whole; written, but the image holds less than its
/// header says; nothing to write (no header, no such partition); the copy
/// failed. The listing's where they mean the same.
constexpr int status_whole = 0;
constexpr int status_short = 1;
constexpr int status_none = 2;
constexpr int status_copy_failed = 3;
/// tarnifex-mount and tarnifex-pack: done; failed (mounting, unmounting,
/// writing the image); tarnifex-mount: no header, as the listing has it.
constexpr int status_done = 0;
constexpr int status_failed = 1;
/// tarnifex-diff, as cmp and diff have it: no difference; differences;
/// trouble (an image missing, unreadable or no image at all).
constexpr int status_same = 0;
constexpr int status_differ = 1;
constexpr int status_trouble = 2;

/// One option: its letter (0 for none), its long name (null for none), the
/// name of its argument in the usage (null for none), and its line for
/// --help (more lines after a "\n").
struct cli_option {
    char letter;
    const char* name;
    const char* arg;
    const char* help;
};

/// -b, which every command that shows sizes takes alike.
constexpr cli_option bytes_option = {'b', "bytes", nullptr, "sizes in bytes, not in human units (6K, 1.5G)"};

/// A command's face: its name, its operands as the usage shows them (a line
/// each form), how many it takes, what it does, its exit statuses, what
/// --version says after its name and version, and the status of an answer
/// to --help or --version that could not be written.
struct cli_command {
    const char* name;
    std::vector<const char*> forms;
    std::vector<cli_option> options;
    std::size_t min_operands;
    std::size_t max_operands;
    const char* about;
    const char* statuses;
    std::string version_note;
    int unwritten = 1;
};

/// The usage lines, naming every option: "usage: tarnifex-mount [-w] [-f]
/// [-d] [-s] [-o OPTIONS] IMAGE MOUNTPOINT\n".
std::string usage_of(const cli_command& c);

/// Ends the run with `status` and one line on standard error: the
/// command's name, then why (escaped for the terminal). Any progress line
/// is cleared first.
[[noreturn]] void fail(const cli_command& c, const std::string& why, int status);

/// The same line, and the run goes on.
void warn(const cli_command& c, const std::string& why);

/// Ends the run where a standard stream writes into what the command reads
/// (`stream` as stream_into gives it, 0 for neither: then it returns): status
/// 64, with "NAME: said" where that is standard output, silently where it is
/// standard error, where any word would land in it.
void refuse_stream(const cli_command& c, int stream, const std::string& said);

/// Ends the run as a command line that makes no sense: the command's name
/// and why (where there is a why), then the usage, on standard error;
/// status 64.
[[noreturn]] void usage_error(const cli_command& c, const std::string& why = "");

/// Reads the command line in GNU order whatever POSIXLY_CORRECT says
/// (options anywhere, "--" ends them, a long option by any start that names
/// no other), handing each option of the table to `take` with its argument
/// (null for none), in the order given. --help and -h print the usage, what
/// the command does, its options and exit statuses on standard output,
/// --version the version; both end the run with status 0. An unknown or
/// ambiguous option, a missing argument or a count of operands out of range
/// is a usage error. Returns the operands in their order.
std::vector<std::string> read_command_line(int argc, char** argv, const cli_command& c,
                                           const std::function<void(const cli_option&, const char*)>& take);
