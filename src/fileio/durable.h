#pragma once
// Making file contents and directory changes durable, for the steps whose
// order must survive a power loss (a file's data before the rename that
// publishes it; a rename before the removal that it makes safe). Each call
// returns what failed, worded with the path and the system error, or
// nothing; none of them logs or ends the program.

#include <optional>
#include <string>

#include "fileio/failure.h"

namespace tidemark {

/// Flushes the data of the file at `path` to the device.
Failure try_sync_file(const std::string& path);

/// Flushes the entries of directory `dir` (renames, creations, removals).
Failure try_sync_dir(const std::string& dir);

/// The directory that holds `path`: "." for a bare file name.
std::string dir_of(const std::string& path);

/// How a durable rename failed. A failed rename changed nothing: `from`
/// is still in place and nothing was synced. A failed directory sync comes
/// after the rename: the new name is there but may not survive a power loss.
struct RenameFailure {
  bool renamed = false;  // true: only the directory sync failed
  std::string reason;    // a failed rename's system error text alone
  std::string text;      // one line naming the path and the system error
};

/// Renames `from` to `to` (replacing a file of that name), then syncs the
/// directory of `to`: once this returns nothing, the new name survives a
/// power loss. The caller has synced the file's data before.
std::optional<RenameFailure> try_rename_durably(const std::string& from, const std::string& to);

/// Creates the directory `dir` and any missing one above it (an existing
/// one is no failure): "failed to create DIR: ERROR", or nothing.
Failure try_create_dirs(const std::string& dir);

/// The same, but every directory it creates is its owner's alone (mode
/// 0700, as caches of one user's data are): "failed to create DIR: ERROR",
/// or nothing.
Failure try_create_private_dirs(const std::string& dir);

/// Removes the file `path`: "failed to remove PATH: ERROR", or nothing.
Failure try_remove_file(const std::string& path);

}  // namespace tidemark
