/*
 * check() stores each finding in why_, and last() returns it without looking.
 */
#include "summary/history_presence.h"

#include "logging/log.h"
#include "reader/history_dir_check.h"
#include "text/debug_text.h"

namespace tidemark::trend::serve {

std::optional<std::string> HistoryPresence::check() {
  const std::optional<std::string> why = reader::history_dir_problem(dir_);
  // Taken only after the look, so last() need not wait for it.
  std::lock_guard lock(mu_);
  // A reason that merely changes to another is stored but not logged.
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
