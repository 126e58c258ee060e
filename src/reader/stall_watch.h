#pragma once
// Stretches inside one history file where the recorder was not sampling.
//
// Inside a file, a range signal's ranges follow each other without a hole,
// except where the recorder stalled (a stopped process, a machine that
// hung) and ended them at the last sample before. So a stretch longer than
// `gap_seconds` with no record at all, after which every range signal of
// the file starts its next range (none reaches back into it), is a stall.
// A file without range signals shows none: there, no record only means
// nothing changed. A stall is known only once every range signal has
// started again (some seconds after it, at most the longest range); a new
// file (header or footer) drops a stretch not yet shown.

#include <optional>
#include <set>
#include <string>

#include "record/record.h"

namespace tidemark::reader {

struct Stall {
  double from = 0;  // the last record before it
  double to = 0;    // the first sample after it
};

class StallWatch {
 public:
  explicit StallWatch(double gap_seconds = 1.0) : gap_seconds_(gap_seconds) {}

  /// Follows the next record of the history, in file order; returns the
  /// stall that this record shows to have been one.
  std::optional<Stall> feed(const Record& r);

  /// The stretch without records that waits for the ranges to say whether
  /// it was a stall; nothing when none waits.
  std::optional<Stall> pending() const;

  /// Takes up the watch where the records before a point of the file left
  /// it (for a read that starts there): the latest time they reached, the
  /// range signals seen, and a stretch with no record (`pending`) still
  /// waiting for the range signals in `waiting`.
  void resume(std::optional<double> reached, std::set<std::string> ranges, std::optional<Stall> pending,
              std::set<std::string> waiting);

 private:
  struct Candidate {
    Stall stall;
    std::set<std::string> waiting;  // range signals yet to start their next range
  };

  double gap_seconds_;
  std::optional<double> reached_;      // the latest time a record of the file reached
  std::set<std::string> file_ranges_;  // the range signals of the file so far
  std::optional<Candidate> candidate_;
};

}  // namespace tidemark::reader
