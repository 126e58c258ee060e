#include "reader/record_reader.h"

#include "history/history_format.h"

namespace tidemark::reader {

Encoding encoding_of(std::string_view path, bool whole_window) {
  return whole_window && is_msgpack_work_file(path) ? Encoding::kPlain : Encoding::kXz;
}

RecordReader::RecordReader(int fd, Encoding encoding, Mode mode)
    : file_(fd),
      xz_(encoding == Encoding::kXz ? std::make_unique<XzSource>(file_) : nullptr),
      ahead_(mode == Mode::kReadAhead ? std::make_unique<ReadAhead>(source()) : nullptr),
      decoder_(ahead_ ? static_cast<ByteSource&>(*ahead_) : source()) {}

RecordReader::Opened RecordReader::open(const std::string& path, Encoding encoding, Mode mode) {
  std::string error;
  const int fd = FileSource::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd, encoding, mode)), {}};
}

}  // namespace tidemark::reader
