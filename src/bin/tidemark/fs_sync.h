#pragma once
// The recorder's durable steps (see fileio/durable.h), for the steps whose
// order must survive a power loss (a file's data before the rename that
// publishes it; a rename before the removal that it makes safe). Failures
// name the path and the system error and are fatal; only a failed rename in
// try_publish() is left to the caller. A thread that must not end the
// process calls the try_ forms of fileio/durable.h itself.

#include <optional>
#include <string>

#include "fileio/durable.h"

namespace tidemark {

/// Flushes the entries of directory `dir` (renames, creations, removals).
void sync_dir(const std::string& dir);

/// Removes the file `path`.
void remove_file(const std::string& path);

/// Renames `from` to `to` (replacing a file of that name), then syncs the
/// directory of `to`: once this returns, the new name survives a power loss.
/// The caller has synced the file's data before.
void rename_durably(const std::string& from, const std::string& to);

/// The end of a durable close: logs "renaming FROM to TO", renames the file
/// `from` (its data synced) to `to` and syncs the directory, then logs
/// "removing WORK" and removes the work file `work`. When the rename itself
/// fails nothing has changed and its failure comes back for the caller to
/// handle; a failed directory sync or removal ends the program.
std::optional<RenameFailure> try_publish(const std::string& from, const std::string& to, const std::string& work);

}  // namespace tidemark
