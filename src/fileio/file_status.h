#pragma once
// What stat(2) tells of a file, in one shape for every caller: which file a
// name leads to now (device and inode), how long it is, when it last
// changed; and reading a file at an offset. Nothing here logs; failures
// come back as nothing, or as an errno.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fileio/unique_fd.h"

namespace tidemark {

struct FileStatus {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // the modification time, in nanoseconds since 1970
  bool regular = false;  // a regular file (after symbolic links)
};

/// stat(2) of `path`, following symbolic links; nothing when it fails.
std::optional<FileStatus> status_of(const std::string& path);

/// fstat(2) of `fd`; nothing when it fails.
std::optional<FileStatus> status_of_fd(int fd);

/// `path` opened for reading (close-on-exec); an empty descriptor when it
/// cannot be opened, errno set.
UniqueFd open_for_reading(const std::string& path);

/// pread(2) of up to `size` bytes at `offset`, repeated while a signal
/// interrupts it: the bytes read (0 at the end of the file), or -1 with
/// errno set.
ssize_t read_at(int fd, char* buf, size_t size, uint64_t offset);

}  // namespace tidemark
