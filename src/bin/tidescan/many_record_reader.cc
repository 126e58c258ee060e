#include "many_record_reader.h"

#include "logging/debug_text.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

}  // namespace

ManyRecordReader::ManyRecordReader(std::vector<std::string> files)
    : files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())) {}

std::optional<Record> ManyRecordReader::next() {
  for (;;) {
    if (!current_) {
      if (files_.empty()) return std::nullopt;
      auto opened = RecordReader::open(files_.front());
      if (!opened.reader) TM_PANIC("failed to open {}: {}", debug_quote(files_.front()), opened.error);
      current_ = std::move(opened.reader);
      current_path_ = std::move(files_.front());
      current_records_ = 0;
      files_.pop_front();
    }
    DecodeResult r = current_->next();
    if (r.record) {
      ++current_records_;
      return std::move(r.record);
    }
    if (!r.at_end()) {
      LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}",
               debug_quote(current_path_), current_records_, r.error);
    }
    current_.reset();
  }
}

}  // namespace tidemark::scan
