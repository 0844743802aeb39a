// new_file.h - a file that appears under its name whole, or not at all
#pragma once

#include <string>

/// How a new file is put in place, and the words of the reports that end the
/// run where that fails; the defaults are the packer's.
struct new_file_how {
    /// Syncs the file, and its folder after the rename, so that it lasts a crash.
    bool sync = true;
    /// Reports read "op: path: reason", or "op: reason" without the path.
    bool named = true;
    /// The op of the reports where closing the file, and naming it, fail.
    const char* close_op = "write";
    const char* name_op = "rename";
    /// Keeps a non-empty regular file that the new one replaces as path~,
    /// replacing whatever file had that name; path never lacks a file where
    /// the file system has hard links.
    bool keep_old = false;
    /// Keeps it under kept_name(path, true) instead, which replaces nothing:
    /// for a path~ that must stay.
    bool numbered = false;
};

/// A new, empty file for reading and writing in the folder of `path` that
/// has no name there (unnamed where the file system allows, else removed as
/// soon as it is made): scratch that goes when its descriptor is closed or
/// the process ends. -1 with errno set where none can be made.
int scratch_file(const std::string& path);

/// Opens a new, empty file for writing in the folder of `path`: unnamed where
/// the file system allows, otherwise under a fresh name of its own there (a
/// dot, path's last part, a dot and 8 random characters). Its mode is 0644
/// before the umask. Until commit_new_file, any end of the process, a failure
/// or a signal, leaves nothing of it behind; a failure here ends the run
/// ("creat").
int create_new_file(const std::string& path, const new_file_how& how = {});

/// Closes the new file and gives it the name `path`, replacing whatever has
/// that name then (a symbolic link as a name, never followed), as `how` says;
/// once it returns, the file is whole under that name. Naming it takes no
/// descriptor beyond fd. A failure ends the process, and the new file is
/// removed: a close that fails leaves nothing under the name, and a signal
/// at any point leaves no name of the new file's own. Returns the name the
/// file it replaced is kept under, or "" where none is kept.
std::string commit_new_file(int fd, const std::string& path, const new_file_how& how = {});

/// The name that keep_old gives the file at path now: path~, or where
/// numbered, path.~N~ with N one more than the highest such name beside it
/// (GNU's numbered backups).
std::string kept_name(const std::string& path, bool numbered);

/// Whether the last part of `name` is within the limit of its folder's file
/// system on the length of a name (pathconf's NAME_MAX); true where the
/// folder can't say.
bool name_fits(const std::string& name);
