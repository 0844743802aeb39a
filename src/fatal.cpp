// fatal.cpp - ending the run on a failure
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

void die(const char* msg)
{
    std::fputs(msg, stderr);
    std::exit(1);
}

void die_errno(const char* op)
{
    std::perror(op);
    std::exit(1);
}
