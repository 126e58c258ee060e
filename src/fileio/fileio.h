#pragma once
// Plain file reading and naming on top of the system calls, for the
// libraries and programs that each used to carry a copy: a read that a
// signal interrupts is retried, never reported. Nothing here logs or ends
// the program; failures come back as errno values for the caller to word.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tidemark {

/// read(2) of up to `size` bytes from `fd`, repeated while a signal
/// interrupts it: the bytes read (0 at the end of the file), or -1 with
/// errno set.
ssize_t read_retrying(int fd, char* buf, size_t size);

/// Appends everything from the current position of `fd` to its end to
/// `out`. Returns 0, or the errno of the read that failed (what was read
/// before it stays in `out`).
int read_to_end(int fd, std::string& out);

/// Writes all of `data` to `fd`, going on after short writes and
/// interruptions. Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) noexcept;

/// Removes the directory entry `path` (unlink(2)). Returns 0, or the errno.
int remove_name(const std::string& path) noexcept;

/// Flushes the data of the open file `fd` to the device (fdatasync(2)).
/// Returns 0, or the errno.
int sync_data(int fd) noexcept;

/// True when the directory entry `path` exists, whatever it is (a dangling
/// symbolic link too): the name is taken.
bool path_exists(const std::string& path);

}  // namespace tidemark
