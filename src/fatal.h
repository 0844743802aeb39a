// fatal.h - ending the run on a failure
#pragma once

/// Writes msg to standard error exactly as it stands and exits with status 1.
[[noreturn]] void die(const char* msg);

/// Reports the current error number in the form "op: text" and exits with status 1.
[[noreturn]] void die_errno(const char* op);
