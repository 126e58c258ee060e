#pragma once
// A file that one object creates, writes and closes. Opening either creates
// a new file (an existing entry of the name is an error) or empties an
// existing file of the same name; every write is complete. A symbolic link
// in the file's place is never followed: opening refuses it with an error
// naming it, and nothing is written through it. Opening never waits (a FIFO
// without a reader is an error). Any failure names the path and the system
// error and is fatal: what is on disk at that moment stays there for the
// repair at the next start.

#include <string>
#include <string_view>

#include "fileio/unique_fd.h"

namespace tidemark {

/// kNew: the name must be free (O_EXCL); kReplace: an existing file is
/// emptied (O_TRUNC). Both refuse a symbolic link (O_NOFOLLOW).
enum class OpenMode { kReplace, kNew };

class OutputFile {
 public:
  /// Creates `path` for writing, or empties it (see OpenMode).
  explicit OutputFile(std::string path, OpenMode mode = OpenMode::kReplace);
  /// Closes a file that close() was not called for, ignoring errors.
  ~OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Writes all of `bytes` (retrying short writes).
  void write(std::string_view bytes);
  /// Flushes the file's data to the device; a failure is fatal.
  void sync();
  /// Closes the file; a failure is fatal.
  void close();

  const std::string& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace tidemark
