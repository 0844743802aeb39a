// output.cpp - the listing written whole, or said not to be
#include "output.h"

#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// The first failed write of the listing, kept for the end.
int write_error = 0;

} // namespace

void print(const std::string& s)
{
    if (!write_error && !write_full(STDOUT_FILENO, s.data(), s.size()))
        write_error = errno;
}

void print_json(const json& doc) { print(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n"); }

void finish(const cli_command& c, int status)
{
    if (write_error)
        fail(c, std::string("standard output: ") + std::strerror(write_error), status_unwritten);
    std::exit(status);
}
