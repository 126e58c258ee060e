#include "reader/candidates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "history/history_format.h"
#include "logging/log.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace tidemark::reader {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string> list_names(const std::string& dir, const char* log_target) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return names;
  // readdir ends the listing on an error as at its end; the entries seen so far stay.
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) {
      LOG_WARN(log_target, "skipping {}: its name is not valid UTF-8", debug_quote(dir + "/" + name));
      continue;
    }
    // Opening a FIFO, socket or device could block or have effects, so
    // only regular files go on. A directory opens harmlessly; it is skipped
    // later, when it yields no first record.
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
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
