#pragma once
// Narrows a record stream to the signals named by shell-style patterns
// (fnmatch(3), case-sensitive, the whole name). Value and range records pass
// when their `k` matches one of the patterns; header and footer records,
// which name no signal, never pass. It also remembers which patterns matched
// a signal of the records it was shown, so that a pattern that matches
// nothing can be reported once at the end.

#include <string>
#include <unordered_map>
#include <vector>

#include "record/record.h"

namespace tidemark::reader {

class KeyFilter {
 public:
  explicit KeyFilter(std::vector<std::string> patterns);

  /// True when no pattern was given (the caller then takes every signal).
  bool empty() const { return patterns_.empty(); }

  /// True when `name` matches one of the patterns. Remembers the answer per
  /// name, so a long stream costs one lookup per record.
  bool matches(const std::string& name);

  /// True for a value or range record whose signal matches.
  bool passes(const Record& r);

  /// Records the signals named by `r` (its `k`, or a header's keys) as seen,
  /// whether or not they pass.
  void note(const Record& r);

  /// Patterns that matched none of the signals noted so far, in the order given.
  std::vector<std::string> unmatched() const;

  /// Logs one Warn line for each pattern that matched nothing.
  void warn_unmatched(const char* target) const;

 private:
  std::vector<std::string> patterns_;
  std::vector<bool> used_;
  // For each name seen: the index of the first matching pattern, or -1.
  std::unordered_map<std::string, int> seen_;
  int first_match(const std::string& name);
};

/// The name of the signal `r` is about: a value's or range's `k`; nullptr for
/// a header or footer.
const std::string* signal_name(const Record& r);

}  // namespace tidemark::reader
