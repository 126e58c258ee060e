#pragma once
// A brute-force trend to check tidetrend's reduction against: each signal's
// spans read straight from the records of each file, and every bucket of a
// grid recomputed from all of them. Slow and simple on purpose.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/record.h"

namespace tidemark::testing {

/// What one record says about its signal over time: a value holds until the
/// next record of its signal in the same file or the file's end (its footer,
/// else its last record); a range covers [t_prev, t]. Clipped to
/// [since, until); a value before `since` carries into the window, and so
// does a range before it until the signal's next range starts.
struct RefSpan {
  double t0, t1, min, max, mean;
};

struct RefBucket {
  double min, max, mean;
  double end;  // the value of the span that starts latest (ties: the later one)
};

/// Spans per signal name, from the records of each file in order.
std::map<std::string, std::vector<RefSpan>> reference_spans(const std::vector<std::vector<Record>>& files,
                                                            std::optional<double> since = std::nullopt,
                                                            std::optional<double> until = std::nullopt);

/// Cuts every span that holds across one of `gaps` ({from, to}, in order): it
/// stops at the gap's start and goes on at its end.
void cut_at_gaps(std::map<std::string, std::vector<RefSpan>>& spans,
                 const std::vector<std::pair<double, double>>& gaps);

/// The cells of the grid (`origin`, `width`; a time before the origin is in
/// cell 0) that some span touches: least min, greatest max, and the mean
/// weighted by covered time (the plain mean when only spans of no length
/// touch the cell). A span touches the cell it starts in and every cell it
/// overlaps for a positive time.
std::map<size_t, RefBucket> reference_buckets(const std::vector<RefSpan>& spans, double origin, double width);

}  // namespace tidemark::testing
