#pragma once
// A file that one object creates, writes and closes. Opening empties an
// existing file of the same name; every write is complete. Any failure names
// the path and the system error and is fatal: what is on disk at that moment
// stays there for the repair at the next start.

#include <string>
#include <string_view>

namespace tidemark {

class OutputFile {
 public:
  /// Creates `path` for writing, or empties it.
  explicit OutputFile(std::string path);
  /// Closes a file that close() was not called for, ignoring errors.
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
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
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tidemark
