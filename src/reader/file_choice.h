#pragma once
// The one rule that chooses the files of a window, file by file in start
// order: a file whose first record lies after `until` ends the choice; one
// that started before `since` is left out, but for the whole window the
// last such file is kept (its records may reach into the window), placed
// before the files that follow it. find_interesting_files probes the files
// and places them through it; a caller that knows the first records'
// times already (the trend server) places them itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tidemark::reader {

class FileChoice {
 public:
  FileChoice(std::optional<double> since, std::optional<double> until, bool whole_window)
      : since_(since), until_(until), whole_window_(whole_window) {}

  /// Places the file `index` whose first record is at `t` (nothing: not
  /// known, as for a pipe: it is chosen). False once the choice is over:
  /// `t` lies after `until`, and no later file is chosen.
  bool place(size_t index, std::optional<double> t) {
    if (t && since_ && *since_ > *t) {
      if (whole_window_) before_since_ = index;
      return true;
    }
    if (t && until_ && *t > *until_) return false;
    take_before_since();
    chosen_.push_back(index);
    return true;
  }

  /// The chosen files, in the order they are read.
  std::vector<size_t> finish() {
    take_before_since();
    return std::move(chosen_);
  }

 private:
  void take_before_since() {
    if (before_since_ != kNone) chosen_.push_back(before_since_);
    before_since_ = kNone;
  }

  std::optional<double> since_, until_;
  bool whole_window_;
  // The whole window's latest file that started before since, or kNone. (A
  // plain index: gcc 12 takes an optional one for uninitialized at -O3.)
  static constexpr size_t kNone = SIZE_MAX;
  size_t before_since_ = kNone;
  std::vector<size_t> chosen_;
};

}  // namespace tidemark::reader
