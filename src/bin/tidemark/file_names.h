#pragma once
// Base names of signals files. In the history directory a file is named by
// the local time at which it was opened:
//   DIR + "/signals." + "%Y%m%d%H%M%S" + "." + EXT
// A finished file is never replaced: when a file is opened in the same second
// as the previous one, or when a file of that second already exists (from an
// earlier run), the name gets a suffix "_001", "_002", ... after the time.
// Compared the way the reader sorts names (case-insensitively, then by bytes)
// a suffixed name sorts after the plain name and the smaller suffixes of the
// same second, and before every later second.

#include <ctime>
#include <string>

namespace tidemark {

/// "jsons" for the format "json", "msgpack" otherwise.
std::string extension_for(const std::string& format);

/// `time` as local time in the form "%Y%m%d%H%M%S"; fatal when the local
/// time cannot be determined.
std::string local_stamp(std::time_t time);

/// Hands out base names for the files of one run.
class HistoryNames {
 public:
  HistoryNames(std::string dir, std::string ext) : dir_(std::move(dir)), ext_(std::move(ext)) {}

  /// A base name for a file opened at `now` (wall clock, whole seconds) that
  /// no file on disk uses in any stage and that sorts after the previous one.
  std::string next(std::time_t now);

 private:
  std::string name(const std::string& stamp, int index) const;

  std::string dir_;
  std::string ext_;
  std::string last_stamp_;
  int last_index_ = -1;
};

/// True when B + "_", B + ".xz_", B + ".xz" or B exists.
bool base_name_in_use(const std::string& base);

}  // namespace tidemark
