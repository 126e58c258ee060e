/*
 * Tests whether the history directory can be opened, logs only when the outcome changes, and keeps
 * the latest reason under a mutex so that last() can repeat it without touching the disk.
 */
#include "serve/history_presence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/unique_fd.h"
#include "logging/log.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {

std::optional<std::string> HistoryPresence::check() {
  std::optional<std::string> why;
  const UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) why = "the history directory " + dir_ + " cannot be listed: " + std::strerror(errno);
  // Taken after the open, so a slow disk does not hold up last().
  std::lock_guard lock(mu_);
  if (why && !why_) {
    LOG_WARN("tidetrend", "{}; the server shows no history until it can", *why);
  } else if (!why && why_) {
    LOG_INFO("tidetrend", "the history directory {} can be listed again", debug_quote(dir_));
  }
  why_ = why;
  return why;
}

std::optional<std::string> HistoryPresence::last() const {
  std::lock_guard lock(mu_);
  return why_;
}

}  // namespace tidemark::trend::serve
