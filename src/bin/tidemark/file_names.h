#pragma once
// Base names of signals files (history/history_format.h has their form). A
// finished file is never replaced: when a file is opened in the same second
// as the previous one, or when a file of that second already exists (from an
// earlier run), the name gets a suffix "_001", "_002", ... after the time,
// which keeps the names of one second in start order (across a daylight-
// saving fall-back the names repeat an hour: readers order files by their
// first records).

#include <ctime>
#include <string>

#include "history/history_format.h"

namespace tidemark {

/// Hands out base names for the files of one run.
class HistoryNames {
 public:
  HistoryNames(std::string dir, std::string ext) : dir_(std::move(dir)), ext_(std::move(ext)) {}

  /// A base name for a file opened at `now` (wall clock, whole seconds) that
  /// no file on disk uses in any stage and that sorts after the previous one.
  std::string next(std::time_t now);

 private:
  std::string dir_;
  std::string ext_;
  std::string last_stamp_;
  int last_index_ = -1;
};

/// True when B + "_", B + ".xz_", B + ".xz" or B exists.
bool base_name_in_use(const std::string& base);

}  // namespace tidemark
