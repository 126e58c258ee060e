#pragma once
// The one rule that cuts a record stream to an interval, record by record:
// a record before `since` is early until the first one at or after it (from
// then on nothing is early, so a clock set back shows); the first record at
// or after `until` ends the stream, and every later one is past the end.
// RecordWindow pulls its records through it; a caller that is handed its
// records (a store of recent ones, say) pushes each one through it.

#include <optional>

namespace tidemark::reader {

class WindowRule {
 public:
  enum class Place { kEarly, kInside, kEnded };

  WindowRule(std::optional<double> since, std::optional<double> until) : since_(since), until_(until) {}

  /// Where the next record of the stream, of time `t`, falls.
  Place place(double t) {
    if (ended_) return Place::kEnded;
    if (!passed_) {
      if (since_ && *since_ > t) return Place::kEarly;
      passed_ = true;
    }
    if (until_ && !(*until_ > t)) {
      ended_ = true;
      return Place::kEnded;
    }
    return Place::kInside;
  }

  /// Ends the stream here: the caller learned that it went past `until`
  /// without handing that record over.
  void end() { ended_ = true; }

  /// True once a record at or after `until` (or end()) has ended the stream.
  bool ended() const { return ended_; }

 private:
  std::optional<double> since_;
  std::optional<double> until_;
  bool passed_ = false;
  bool ended_ = false;
};

}  // namespace tidemark::reader
