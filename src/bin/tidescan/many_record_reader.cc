/*
 * Chains queued files into one stream of records. next opens the front file when none is current,
 * returns a record per call, and moves on to the following file when a decode yields none. With
 * read_work_files_ set, work files are opened plain, and one that has vanished is skipped.
 */
#include "many_record_reader.h"

#include <sys/stat.h>

#include "history/history_format.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "text/debug_text.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ManyRecordReader::ManyRecordReader(std::vector<std::string> files, bool read_work_files)
    : files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
      read_work_files_(read_work_files) {}

std::optional<Record> ManyRecordReader::next() {
  for (;;) {
    if (!current_) {
      if (files_.empty()) return std::nullopt;
      const bool plain = read_work_files_ && is_work_file(files_.front());
      auto opened = plain ? RecordReader::open_plain(files_.front()) : RecordReader::open(files_.front());
      // Existence is tested after the failed open, since a test made before it could pass and the
      // file still vanish in between.
      if (!opened.reader && plain && !exists(files_.front())) {
        LOG_WARN(kTarget, "{} was finished by the recorder while this run read older files; "
                 "its records are left out", debug_quote(files_.front()));
        files_.pop_front();
        continue;
      }
      if (!opened.reader) TM_PANIC("failed to open {}: {}", debug_quote(files_.front()), opened.error);
      current_ = std::move(opened.reader);
      // The path is kept for the warning below, as the queue entry is popped before any record is
      // read.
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
    const bool live = read_work_files_ && is_work_file(current_path_);
    if (!r.at_end() && !live) {
      LOG_WARN(kTarget, "could not read all of {}: {} records read, then: {}",
               debug_quote(current_path_), current_records_, r.error);
    }
    // With no current reader, the next pass opens another file or, with the queue empty, returns
    // nothing, as do later calls.
    current_.reset();
  }
}

}  // namespace tidemark::scan
