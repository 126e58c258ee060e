#pragma once
// A file opened for reading behind a read buffer of 8192 bytes. It owns the
// descriptor and closes it when it goes.

#include <memory>
#include <string>

namespace tidemark::scan {

class BufferedFile {
 public:
  static constexpr size_t kBufferSize = 8192;

  /// Takes over `fd`, a descriptor open for reading.
  explicit BufferedFile(int fd);
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  /// Opens `path` (relative to the working directory when not absolute).
  /// Returns -1 with `error` set to the system's text when it cannot.
  static int open_fd(const std::string& path, std::string& error);

  /// Reads up to `size` bytes; 0 at the end of the file. A request as large
  /// as the buffer skips it when it is empty. Throws std::system_error when
  /// the file cannot be read (a directory, an I/O error).
  size_t read(char* out, size_t size);

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace tidemark::scan
