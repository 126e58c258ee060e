#pragma once
// Making file contents and directory changes durable, for the steps whose
// order must survive a power loss (a file's data before the rename that
// publishes it; a rename before the removal that it makes safe). Failures
// name the path and the system error and are fatal.

#include <string>

namespace tidemark {

/// Flushes the data of the file at `path` to the device.
void sync_file(const std::string& path);

/// Flushes the entries of directory `dir` (renames, creations, removals).
void sync_dir(const std::string& dir);

}  // namespace tidemark
