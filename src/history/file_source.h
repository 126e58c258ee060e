#pragma once
// A history file read as a plain byte stream, for the record decoder of the
// start-up repair and for the reader (directly, or under its xz decoder).
// Every read goes to the system as it is asked for: the callers ask for
// 8192 bytes at a time, so a buffer of its own would only be copied
// through. It owns the descriptor and closes it when it goes.

#include <cstdint>
#include <string>

#include "fileio/unique_fd.h"
#include "record/codec.h"

namespace tidemark {

class FileSource final : public ByteSource {
 public:
  /// Takes over `fd`, a descriptor open for reading (fileio's open_file).
  /// A failed read throws std::system_error whose text is `what_failed`,
  /// then the system's.
  explicit FileSource(UniqueFd fd, std::string what_failed = "read failed");
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  /// Up to `size` bytes; 0 at the end of the file. Throws std::system_error
  /// when the file cannot be read (a directory, an I/O error).
  size_t read(char* buf, size_t size) override;

  int fd() const { return fd_.get(); }
  /// Bytes delivered so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  const UniqueFd fd_;
  const std::string what_failed_;
  uint64_t bytes_read_ = 0;
};

}  // namespace tidemark
