#pragma once
// The recorder's heartbeat: what it is writing and how fast. Every `every`
// (10 minutes in the recorder), and when a rotation leaves a file, one Info
// line names the file, the bytes written to it so far, and the records and
// sampling passes per second since the previous line. status() gives the
// same facts in short for the service manager's STATUS.
//
// Time comes from the caller (the loop clock), so tests drive it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "loop_clock.h"

namespace tidemark {

class Heartbeat {
 public:
  using Instant = LoopClock::Instant;
  /// Where a line goes: an Info record, or a test's list.
  using Emit = std::function<void(const std::string& line)>;
  explicit Heartbeat(std::chrono::seconds every = std::chrono::minutes(10), Emit emit = {});

  /// A file was opened; a file left by a rotation gets its line first.
  void file_opened(const std::string& base, Instant now);
  /// Counts a pass; logs the line when it is due.
  void pass_done(Instant now, size_t records, uint64_t file_bytes);
  /// "writing FILE: N records (B bytes); P passes/s, R records/s": the
  /// current file's totals, the rates since the previous call; empty before
  /// the first file.
  std::string status(Instant now);

 private:
  struct Counts {
    Instant since{};
    uint64_t records = 0;
    uint64_t passes = 0;
    void restart(Instant now) { *this = Counts{now}; }
  };
  void log_line(Instant now);

  std::chrono::seconds every_;
  Emit emit_;
  std::string file_;
  uint64_t bytes_ = 0;         // in the current file
  uint64_t file_records_ = 0;  // in the current file
  Counts logged_;              // since the last line
  Counts shown_;               // since the last status()
};

}  // namespace tidemark
