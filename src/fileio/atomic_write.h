#pragma once
// Writes a file under its final name all at once: the bytes go to a new
// temporary file beside it (created with O_CREAT|O_EXCL under a unique
// name, so the kernel applies the umask to its mode 0666), which is flushed
// to disk and then renamed over the final name. A reader of the final name
// sees the old file or the whole new one, never half of it; nothing is
// left behind on failure.

#include <string>
#include <string_view>

#include "fileio/failure.h"

namespace tidemark {

/// Whether the bytes reach the disk before the rename: a cache whose
/// entries check themselves (a checksum) may leave that to the kernel and
/// spare the disk a sync per file.
enum class AtomicSync { kSync, kNoSync };

/// What failed, with the system's error text (the temporary file is removed
/// again), or nothing.
Failure try_write_file_atomically(const std::string& path, std::string_view data, AtomicSync sync = AtomicSync::kSync);

}  // namespace tidemark
