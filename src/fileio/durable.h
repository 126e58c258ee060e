#pragma once
// Making file contents and directory changes durable, for the steps whose
// order must survive a power loss (a file's data before the rename that
// publishes it; a rename before the removal that it makes safe). Each call
// returns what failed, worded with the path and the system error, or
// nothing; none of them logs or ends the program.

#include <string>

#include "fileio/failure.h"

namespace tidemark {

/// Flushes the data of the file at `path` to the device.
Failure try_sync_file(const std::string& path);

/// Flushes the entries of directory `dir` (renames, creations, removals).
Failure try_sync_dir(const std::string& dir);

/// The directory that holds `path`: "." for a bare file name.
std::string dir_of(const std::string& path);

}  // namespace tidemark
