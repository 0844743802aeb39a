// fatal.cpp - ending the run on a failure
#include "fatal.h"

#include "printable.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

std::string report(const char* op, int err) { return op + (": " + std::string(std::strerror(err))); }

void die(const char* msg)
{
    clear_progress();
    std::fputs(msg, stderr);
    std::exit(1);
}

void die_errno(const char* op)
{
    const int err = errno;
    clear_progress();
    errno = err;
    std::perror(op);
    std::exit(1);
}

void die_errno(const char* op, const std::string& name)
{
    const int err = errno;
    // A name from the command line or a folder may hold what a terminal obeys.
    const std::string what = op + (": " + printable(name));
    errno = err;
    die_errno(what.c_str());
}
