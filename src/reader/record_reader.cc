#include "reader/record_reader.h"

#include <sys/stat.h>

#include "history/history_format.h"

namespace tidemark::reader {

Encoding encoding_of(std::string_view path, bool whole_window) {
  return whole_window && is_msgpack_work_file(path) ? Encoding::kPlain : Encoding::kXz;
}

bool cut_while_written(std::string_view path, std::string_view error) {
  return path.ends_with(kXzWorkSuffix) && error.find(kXzTruncated) != std::string_view::npos;
}

RecordReader::RecordReader(int fd, Encoding encoding, Mode mode)
    : file_(fd),
      xz_(encoding == Encoding::kXz ? std::make_unique<XzSource>(file_) : nullptr),
      ahead_(mode == Mode::kReadAhead ? std::make_unique<ReadAhead>(source()) : nullptr),
      decoder_(ahead_ ? static_cast<ByteSource&>(*ahead_) : source()) {}

bool RecordReader::removed() const {
  struct stat st;
  return ::fstat(file_.fd(), &st) == 0 && st.st_nlink == 0;
}

RecordReader::Opened RecordReader::open(const std::string& path, Encoding encoding, Mode mode) {
  std::string error;
  const int fd = FileSource::open_fd(path, error);
  if (fd < 0) return {nullptr, std::move(error)};
  return {std::unique_ptr<RecordReader>(new RecordReader(fd, encoding, mode)), {}};
}

}  // namespace tidemark::reader
