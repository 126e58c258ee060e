#pragma once
// The recorder's durable steps (see fileio/durable.h), for the steps whose
// order must survive a power loss (a file's data before the rename that
// publishes it; a rename before the removal that it makes safe). Failures
// name the path and the system error and are fatal; only a failed rename in
// rename_durably() is left to the caller. A thread that must not end the
// process calls the try_ forms of fileio/durable.h itself.

#include <string>

namespace tidemark {

/// Flushes the data of the file at `path` to the device.
void sync_file(const std::string& path);

/// Flushes the entries of directory `dir` (renames, creations, removals).
void sync_dir(const std::string& dir);

/// Removes the file `path`; a failure ends the program.
void remove_file(const std::string& path);

/// The directory that holds `path`: "." for a bare file name.
std::string dir_of(const std::string& path);

/// Renames `from` to `to` (replacing a file of that name), then syncs the
/// directory of `to`: once this returns, the new name survives a power loss.
/// The caller has synced the file's data before. Returns 0, or the errno of
/// a failed rename (nothing is synced then).
int rename_durably(const std::string& from, const std::string& to);

}  // namespace tidemark
