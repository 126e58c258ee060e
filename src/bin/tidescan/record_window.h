#pragma once
// Cuts a record stream to an interval: records before `since` are dropped
// until the first one at or after it (from then on nothing is dropped for
// being early, so a clock set back shows); the first record at or after
// `until` ends the stream, and nothing more is read or opened.

#include <optional>

#include "many_record_reader.h"

namespace tidemark::scan {

class RecordWindow {
 public:
  RecordWindow(ManyRecordReader records, std::optional<double> since, std::optional<double> until)
      : records_(std::move(records)), since_(since), until_(until) {}

  /// The next record inside the window, or nothing once the stream is over.
  std::optional<Record> next();

  const ManyRecordReader& records() const { return records_; }

 private:
  ManyRecordReader records_;
  std::optional<double> since_;
  std::optional<double> until_;
  bool passed_ = false;
  bool ended_ = false;
};

}  // namespace tidemark::scan
