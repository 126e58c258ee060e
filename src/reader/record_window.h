#pragma once
// Cuts a record stream to an interval by the window rule (window_rule.h):
// records before `since` are dropped until the first one at or after it;
// the first record at or after `until` ends the stream, and nothing more is
// read or opened.

#include <functional>
#include <optional>

#include "reader/many_record_reader.h"
#include "reader/window_rule.h"

namespace tidemark::reader {

class RecordWindow {
 public:
  RecordWindow(ManyRecordReader records, std::optional<double> since, std::optional<double> until)
      : records_(std::move(records)), rule_(since, until) {}

  /// The next record inside the window, or nothing once the stream is over.
  std::optional<Record> next();

  /// Shows every record dropped for lying before `since` to `observer`
  /// before it is released (a trend uses them to know where signals stood
  /// when the window opens).
  void on_early(std::function<void(const Record&)> observer) { on_early_ = std::move(observer); }

  /// Drops every record for which `drop` holds before the bounds see it, as
  /// if the files did not hold it (a trend leaves out what it cannot draw).
  void drop_if(std::function<bool(const Record&)> drop) { drop_ = std::move(drop); }

  const ManyRecordReader& records() const { return records_; }

  /// True once a record at or after `until` has ended the stream.
  bool reached_until() const { return rule_.ended(); }

 private:
  ManyRecordReader records_;
  WindowRule rule_;
  std::function<void(const Record&)> on_early_;
  std::function<bool(const Record&)> drop_;
};

}  // namespace tidemark::reader
