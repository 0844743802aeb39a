// fatal.h - ending the run on a failure
#pragma once

#include <string>

/// "op: text" for the error number err, as perror would write it, for a
/// command that reports a failure some other way than by exiting with 1.
std::string report(const char* op, int err);

/// Writes msg to standard error exactly as it stands and exits with status 1.
[[noreturn]] void die(const char* msg);

/// Reports the current error number in the form "op: text" and exits with status 1.
[[noreturn]] void die_errno(const char* op);

/// The same for a failure on a named file: "op: name: text", the name
/// escaped as printable() escapes it.
[[noreturn]] void die_errno(const char* op, const std::string& name);
