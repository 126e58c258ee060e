#pragma once
// A TrendSource that reads the history anew for every request: the files
// for the window chosen as the static page chooses them, read through
// read_trend. Its catalogue comes from the files' headers (the first record
// of each file names its signals and which of them are ranges), each
// signal's first and last time from the files that hold it: from the first
// record of the first such file to the start of the file after the last
// one, or the last record of the history. Simple and slow on long
// histories; it keeps nothing between requests, so any number of requests
// may use it at once. A request that was cancelled is given up between
// reading the headers and reading the records.

#include <optional>
#include <string>
#include <vector>

#include "serve/trend_source.h"

namespace tidemark::trend::serve {

class ReadingTrendSource final : public TrendSource {
 public:
  /// `filename`: the files named on the command line, else every file of
  /// `history_dir`; `keys`: the --key patterns that narrow what is served
  /// (none: every signal).
  ReadingTrendSource(std::optional<std::vector<std::string>> filename, std::string history_dir,
                     std::vector<std::string> keys);

  Catalogue signals() override;
  std::optional<TrendAnswer> trend(const TrendQuery& query, const Cancelled& cancelled) override;

 private:
  /// The --key patterns, or the names of the served signals that match one
  /// of `asked` (escaped for fnmatch) when both narrow the answer.
  std::vector<std::string> patterns_for(const std::vector<std::string>& asked);

  const std::optional<std::vector<std::string>> filename_;
  const std::string history_dir_;
  const std::vector<std::string> keys_;
};

}  // namespace tidemark::trend::serve
