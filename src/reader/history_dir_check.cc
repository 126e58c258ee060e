#include "reader/history_dir_check.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "logging/log.h"
#include "text/debug_text.h"

namespace tidemark::reader {

bool check_history_dir(const std::string& dir, const char* target) {
  DIR* d = ::opendir(dir.c_str());
  if (d != nullptr) {
    ::closedir(d);
    return true;
  }
  const int err = errno;
  if (err == ENOENT) {
    LOG_WARN(target, "the history directory {} does not exist: is QELBOX_ROOT set to the root the "
             "recorder writes under (it gives ROOT/history/signals; unset, /qelbox)?", debug_quote(dir));
  } else if (err == EACCES) {
    LOG_WARN(target, "cannot list the history directory {}: {}; the history is readable by the "
             "members of the group qelbox (sudo usermod -aG qelbox $USER, then log in again)",
             debug_quote(dir), std::strerror(err));
  } else {
    LOG_WARN(target, "cannot list the history directory {}: {}", debug_quote(dir), std::strerror(err));
  }
  return false;
}

}  // namespace tidemark::reader
