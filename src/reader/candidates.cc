#include "reader/candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "fileio/file_status.h"
#include "fileio/list_dir.h"
#include "history/history_format.h"
#include "logging/log.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace tidemark::reader {
namespace {

std::vector<std::string> list_names(const std::string& dir, const char* log_target) {
  std::vector<std::string> names;
  // A failed read ends the listing as its end would; the entries seen so far stay.
  std::vector<std::string> all;
  (void)try_list_dir(dir, all);
  for (const std::string& name : all) {
    if (name == kRecorderLockName) continue;  // the recorder's lock, only its user can open it
    if (!is_valid_utf8(name)) {
      LOG_WARN(log_target, "skipping {}: its name is not valid UTF-8", debug_quote(dir + "/" + name));
      continue;
    }
    // Opening a FIFO, socket or device could block or have effects, so
    // only regular files go on. A directory opens harmlessly; it is skipped
    // later, when it yields no first record.
    const auto st = file_status(dir + "/" + name);
    if (!st || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
      LOG_DEBUG(log_target, "skipping {}: not a regular file", debug_quote(dir + "/" + name));
      continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> candidate_files(const std::optional<std::vector<std::string>>& filename,
                                         const std::string& history_dir, const char* log_target) {
  if (filename) return *filename;
  std::vector<std::string> names = list_names(history_dir, log_target);
  std::sort(names.begin(), names.end(), name_before);
  for (auto& n : names) n = history_dir + "/" + n;
  return names;
}

}  // namespace tidemark::reader
