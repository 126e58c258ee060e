#pragma once
// Opening a file and asking what a name or a descriptor is: the one place
// for open(2) and stat(2) and their kin. Like fileio.h, these are bare
// system calls made safe to call: descriptors are owned and closed on exec,
// calls that a signal interrupts are repeated, and a failure comes back
// with errno set for the caller to word. Nothing here logs.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fileio/unique_fd.h"

namespace tidemark {

/// open(2) of `path` with `flags` (O_CLOEXEC is always added) and, for a
/// new file, `mode`: the owned descriptor, or none with errno set.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0);

/// What `path` names, through symbolic links (stat(2)), or nothing with
/// errno set.
std::optional<struct stat> file_status(const std::string& path);
/// What `path` names, a symbolic link itself when it is one (lstat(2)).
std::optional<struct stat> link_status(const std::string& path);
/// What the open descriptor `fd` refers to (fstat(2)).
std::optional<struct stat> file_status(int fd);

/// The absolute name of `path` with every symbolic link on the way followed
/// (realpath(3)), or nothing with errno set.
std::optional<std::string> real_path(const std::string& path);

/// pread(2) of up to `size` bytes at `offset`, repeated while a signal
/// interrupts it: the bytes read (0 at the end of the file), or -1 with
/// errno set.
ssize_t read_at(int fd, char* buf, size_t size, uint64_t offset);

/// The bytes free to a user without privileges on the file system that
/// holds `path` (statvfs(3)), or nothing with errno set.
std::optional<uint64_t> free_space(const std::string& path);

/// Sets the open file's modification and access times to now
/// (futimens(2)): 0, or the errno.
int touch_file(int fd) noexcept;

/// Whether this process may use `path` as `mode` says (access(2): R_OK,
/// W_OK, X_OK): 0, or the errno.
int check_access(const std::string& path, int mode) noexcept;

}  // namespace tidemark
