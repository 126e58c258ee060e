#include "reader/many_record_reader.h"

#include <sys/stat.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "text/debug_text.h"

namespace tidemark::reader {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ManyRecordReader::ManyRecordReader(std::vector<std::string> files, bool whole_window,
                                   const char* log_target)
    : files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
      whole_window_(whole_window),
      log_target_(log_target) {}

std::optional<Record> ManyRecordReader::next() {
  for (;;) {
    if (!current_) {
      if (files_.empty()) return std::nullopt;
      const Encoding encoding = encoding_of(files_.front(), whole_window_);
      const bool plain = encoding == Encoding::kPlain;
      auto opened = RecordReader::open(files_.front(), encoding);
      if (!opened.reader && plain && !exists(files_.front())) {
        LOG_WARN(log_target_, "{} was finished by the recorder while this run read older files; "
                 "its records are left out", debug_quote(files_.front()));
        files_.pop_front();
        continue;
      }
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
    // A work file being written ends inside the record the recorder is writing.
    const bool live = encoding_of(current_path_, whole_window_) == Encoding::kPlain;
    if (!r.at_end() && cut_while_written(current_path_, r.error)) {
      LOG_DEBUG(log_target_, "{} is being written: {} records read up to its last complete block",
                debug_quote(current_path_), current_records_);
    } else if (!r.at_end() && !live) {
      LOG_WARN(log_target_, "could not read all of {}: {} records read, then: {}",
               debug_quote(current_path_), current_records_, r.error);
    }
    current_.reset();
  }
}

}  // namespace tidemark::reader
