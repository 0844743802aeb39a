// environment.h - the environment the listing was started with, zeroed wherever it lies
#pragma once

/// Zeroes the environment the listing was started with wherever it lies: the
/// kernel's block, glibc's and its loader's copies. Called first in main, as
/// the listing reads no variable and every probe's child inherits the memory.
void forget_environment();
