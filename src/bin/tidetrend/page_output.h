#pragma once
// Where the page goes: what `-o PATH` names decides how it is written.

#include <string>
#include <string_view>

#include "fileio/failure.h"

namespace tidemark::trend {

/// Writes the page to `path` by what is there. A regular file, or a name
/// that does not exist, is replaced atomically (see fileio/atomic_write.h);
/// behind a symbolic link, the file it leads to is (the link stays). A
/// character device or a FIFO, or a symbolic link to one, is written
/// directly, as it is (so "/dev/stdout" prints the page and "/dev/null"
/// stays a device). Anything else (a directory, a socket, a block device)
/// is refused. Returns what failed, or nothing.
Failure try_write_output(const std::string& path, std::string_view data);

/// Whether try_write_output could write the page to `path`, checked before
/// anything is read: nothing, or why not (a directory, a directory that
/// does not exist, one that cannot be written, a kind of file that is not
/// written). Nothing is created or opened.
Failure try_check_output(const std::string& path);

}  // namespace tidemark::trend
