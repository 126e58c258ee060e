#include "many_record_reader.h"

#include "logging/debug_text.h"
#include "logging/panic.h"

namespace tidemark::scan {

ManyRecordReader::ManyRecordReader(std::vector<std::string> files)
    : files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())) {}

std::optional<Record> ManyRecordReader::next() {
  for (;;) {
    if (!current_) {
      if (files_.empty()) return std::nullopt;
      auto opened = RecordReader::open(files_.front());
      if (!opened.reader) TM_PANIC("failed to open {}: {}", debug_quote(files_.front()), opened.error);
      current_ = std::move(opened.reader);
      files_.pop_front();
    }
    DecodeResult r = current_->next();
    if (r.record) return std::move(r.record);
    current_.reset();
  }
}

}  // namespace tidemark::scan
