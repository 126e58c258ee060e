/*
 * Spots stretches without records by comparing a record's start with the latest time reached so
 * far, and holds such a stretch as a candidate until range records confirm or drop it. Records
 * must come in file order, because feed compares against reached_ before moving it on. resume
 * restores that same state for a read that begins inside a file.
 */
#include "reader/stall_watch.h"

#include <algorithm>

namespace tidemark::reader {

std::optional<Stall> StallWatch::feed(const Record& r) {
  const double t = get_t(r);
  if (std::holds_alternative<HeaderRecord>(r) || std::holds_alternative<FooterRecord>(r)) {
    candidate_.reset();
    file_ranges_.clear();
    reached_ = t;
    return std::nullopt;
  }
  const auto* range = std::get_if<RangeRecord>(&r);
  const double start = range && range->t_prev && *range->t_prev <= t ? *range->t_prev : t;
  if (!candidate_ && reached_ && !file_ranges_.empty() && start - *reached_ > gap_seconds_) {
    candidate_ = Candidate{{*reached_, start}, file_ranges_};
  }
  std::optional<Stall> shown;
  if (range && candidate_) {
    Candidate& c = *candidate_;
    if (start <= c.stall.from) {
      candidate_.reset();  // this range was open all along
    } else {
      // If a value at 15.1 opened the stretch as 10 to 15.1, a range starting at 15 pulls its end
      // back to 15.
      c.stall.to = std::min(c.stall.to, start);
      c.waiting.erase(range->k);
      if (c.stall.to - c.stall.from <= gap_seconds_) {
        candidate_.reset();
      } else if (c.waiting.empty()) {
        shown = c.stall;
        candidate_.reset();
      }
    }
  }
  // Added after the check above, so that a file's first range signal cannot by itself confirm a
  // stretch before it.
  if (range) file_ranges_.insert(range->k);
  reached_ = reached_ ? std::max(*reached_, t) : t;
  return shown;
}

std::optional<Stall> StallWatch::pending() const {
  if (!candidate_) return std::nullopt;
  return candidate_->stall;
}

void StallWatch::resume(std::optional<double> reached, std::set<std::string> ranges, std::optional<Stall> pending,
                        std::set<std::string> waiting) {
  reached_ = reached;
  file_ranges_ = std::move(ranges);
  candidate_.reset();
  if (pending) candidate_ = Candidate{*pending, std::move(waiting)};
}

}  // namespace tidemark::reader
