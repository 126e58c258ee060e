#pragma once
// Writes a file under its final name all at once: the bytes go to a
// temporary file beside it, which is flushed to disk and then renamed over
// the final name. A reader of the final name sees the old file or the
// whole new one, never half of it; nothing is left behind on failure.

#include <string>
#include <string_view>

namespace tidemark::trend {

/// Returns an empty text on success, else what failed, with the system's
/// error text (the temporary file is removed again).
std::string write_file_atomically(const std::string& path, std::string_view data);

/// Writes the page to `path` by what is there. A regular file, or a name
/// that does not exist, is replaced atomically as above; behind a symbolic
/// link, the file it leads to is (the link stays). A character device or a
/// FIFO, or a symbolic link to one, is written directly, as it is (so
/// "/dev/stdout" prints the page and "/dev/null" stays a device). Anything
/// else (a directory, a socket, a block device) is refused. Returns an
/// empty text on success, else what failed.
std::string write_output(const std::string& path, std::string_view data);

}  // namespace tidemark::trend
