// new_file.h - a file that appears under its name whole, or not at all
#pragma once

#include <string>

/// Opens a new, empty file for writing in the folder of `path`: unnamed where
/// the file system allows, otherwise under a fresh name of its own there. Its
/// mode is 0644 before the umask. Until commit_new_file, any end of the
/// process, a failure or a signal, leaves nothing of it behind.
int create_new_file(const std::string& path);

/// Syncs the new file and renames it over `path`, replacing at once whatever
/// was there; the folder is synced too. A failure ends the process, and the
/// new file is removed.
void commit_new_file(int fd, const std::string& path);
