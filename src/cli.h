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

/// One option: its letter (0 for none), its long name (null for none), the
/// name of its argument in the usage (null for none), and its line for
/// --help (more lines after a "\n").
struct cli_option {
    char letter;
    const char* name;
    const char* arg;
    const char* help;
};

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
