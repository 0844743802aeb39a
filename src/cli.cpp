// cli.cpp - a command's options read from its table, and its usage and --help made from it
#include "cli.h"

#include "io.h"
#include "printable.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include <getopt.h>
#include <unistd.h>

namespace {

// getopt_long's value for an option without a letter: past every letter.
constexpr int long_only = 256;

// "-o OPTIONS", "--like ORIGINAL", "-f": how the usage and --help name it.
std::string spelled(const cli_option& o, bool long_form)
{
    std::string s = o.letter && !long_form ? std::string("-") + o.letter : std::string("--") + o.name;
    if (o.arg)
        s += std::string(" ") + o.arg;
    return s;
}

// The same for every command, as read_command_line reads them all alike.
constexpr const char* how_read =
    "Options may come before, between or after the operands, whatever\n"
    "POSIXLY_CORRECT says; \"--\" ends them. A long option may be cut to any start\n"
    "that names no other (--vers for --version).\n";

std::string help_of(const cli_command& c)
{
    std::string out = usage_of(c) + c.about + "\n";
    std::vector<cli_option> all = c.options;
    all.push_back({'h', "help", nullptr, "this text"});
    all.push_back({0, "version", nullptr, "the version"});
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (const cli_option& o : all) {
        std::string head = o.letter ? std::string("-") + o.letter : "  ";
        if (o.name)
            head += std::string(o.letter ? ", " : "  ") + spelled(o, true);
        else if (o.arg)
            head += std::string(" ") + o.arg;
        width = std::max(width, head.size());
        heads.push_back(head);
    }
    for (std::size_t k = 0; k < all.size(); k++) {
        std::string text = all[k].help;
        const std::string indent(2 + width + 2, ' ');
        for (std::size_t nl = 0; (nl = text.find('\n', nl)) != std::string::npos; nl += 1 + indent.size())
            text.insert(nl + 1, indent);
        out += "  " + heads[k] + std::string(width - heads[k].size() + 2, ' ') + text + "\n";
    }
    return out + "\n" + how_read + "\n" + c.statuses + "\n";
}

// An answer to --help or --version, and the end of the run; one that could
// not be written whole is no answer.
[[noreturn]] void answer(const cli_command& c, const std::string& text)
{
    if (!write_full(STDOUT_FILENO, text.data(), text.size())) {
        std::fputs((std::string(c.name) + ": standard output: " + std::strerror(errno) + "\n").c_str(),
                   stderr);
        std::exit(c.unwritten);
    }
    std::exit(0);
}

// An option's value from getopt_long: its letter, or its place past every
// letter.
int value_of(const cli_command& c, std::size_t k)
{
    return c.options[k].letter ? c.options[k].letter : long_only + static_cast<int>(k);
}

// What getopt_long takes: the letters, and the long names, --help (value
// `help`) and --version (`help` + 1) after the table's own.
struct getopt_table {
    std::string letters;
    std::vector<option> longs;
};
getopt_table table_of(const cli_command& c, int help)
{
    // A leading "-" hands each operand back in its place (code 1), so that
    // options may come anywhere whatever POSIXLY_CORRECT says: left to
    // itself, glibc stops at the first operand where that is set. The ":"
    // after it reports a missing argument apart from an unknown option; both
    // are usage errors here, without getopt's own words.
    getopt_table t{"-:h", {}};
    for (std::size_t k = 0; k < c.options.size(); k++) {
        const cli_option& o = c.options[k];
        if (o.letter)
            t.letters += std::string(1, o.letter) + (o.arg ? ":" : "");
        if (o.name)
            t.longs.push_back({o.name, o.arg ? required_argument : no_argument, nullptr, value_of(c, k)});
    }
    t.longs.push_back({"help", no_argument, nullptr, help});
    t.longs.push_back({"version", no_argument, nullptr, help + 1});
    t.longs.push_back({});
    return t;
}

} // namespace

std::string usage_of(const cli_command& c)
{
    std::string options;
    for (const cli_option& o : c.options)
        options += " [" + spelled(o, false) + "]";
    std::string out;
    for (std::size_t k = 0; k < c.forms.size(); k++)
        out += std::string(k == 0 ? "usage: " : "       ") + c.name + options + " " + c.forms[k] + "\n";
    return out;
}

void fail(const cli_command& c, const std::string& why, int status)
{
    warn(c, why);
    std::exit(status);
}

void warn(const cli_command& c, const std::string& why)
{
    clear_progress();
    std::fputs((std::string(c.name) + ": " + printable(why) + "\n").c_str(), stderr);
}

void refuse_stream(const cli_command& c, int stream, const std::string& said)
{
    if (stream == STDOUT_FILENO)
        std::fputs((std::string(c.name) + ": " + printable(said) + "\n").c_str(), stderr);
    if (stream != 0)
        std::exit(status_usage);
}

void usage_error(const cli_command& c, const std::string& why)
{
    const std::string said = why.empty() ? "" : std::string(c.name) + ": " + why + "\n";
    std::fputs((said + usage_of(c)).c_str(), stderr);
    std::exit(status_usage);
}

std::vector<std::string> read_command_line(int argc, char** argv, const cli_command& c,
                                           const std::function<void(const cli_option&, const char*)>& take)
{
    const int help = long_only + static_cast<int>(c.options.size());
    const getopt_table t = table_of(c, help);
    opterr = 0;
    // 0, not 1: glibc then reads the optstring's mode afresh.
    optind = 0;
    std::vector<std::string> operands;
    for (int v; (v = getopt_long(argc, argv, t.letters.c_str(), t.longs.data(), nullptr)) != -1;) {
        if (v == 1) {
            operands.emplace_back(optarg);
            continue;
        }
        if (v == 'h' || v == help)
            answer(c, help_of(c));
        if (v == help + 1)
            answer(c, std::string(c.name) + " " + TARNIFEX_VERSION + c.version_note + "\n");
        std::size_t k = 0;
        while (k < c.options.size() && value_of(c, k) != v)
            k++;
        if (k == c.options.size())
            usage_error(c);
        take(c.options[k], optarg);
    }
    // What follows "--", all operands.
    operands.insert(operands.end(), argv + optind, argv + argc);
    if (operands.size() < c.min_operands || operands.size() > c.max_operands)
        usage_error(c);
    return operands;
}
