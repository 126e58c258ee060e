#pragma once
// An unfinished history file read as a byte stream for the record decoder.
// The decoder asks for 8192 bytes at a time, which is the whole read buffer:
// the source itself keeps nothing. Opening failures are fatal and name the
// path and the system error; a failed read throws, which the decoder reports
// as the end of what can be recovered.

#include <cstdint>
#include <string>

#include "record/codec.h"

namespace tidemark {

class FileSource final : public ByteSource {
 public:
  /// Opens `path` for reading.
  explicit FileSource(std::string path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  /// Up to `size` bytes; 0 at the end of the file. Throws std::runtime_error
  /// naming the path and the system error when reading fails.
  size_t read(char* buf, size_t size) override;

  /// Bytes delivered so far.
  uint64_t bytes_read() const { return bytes_read_; }
  /// The file's size when it was opened.
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t bytes_read_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tidemark
