/*
 * Turns a failed open of the history directory into a message the user can act on.
 * history_dir_problem picks the wording from errno, and check_history_dir logs it and returns only
 * whether listing is possible. No result is kept, so each call tests the directory again.
 */
#include "reader/history_dir_check.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "fileio/file_status.h"
#include "logging/log.h"
#include "text/debug_text.h"

namespace tidemark::reader {

std::optional<std::string> history_dir_problem(const std::string& dir) {
  if (open_file(dir, O_RDONLY | O_DIRECTORY)) return std::nullopt;  // what listing it takes
  // Copied before the message is built, since that work may change errno.
  const int err = errno;
  if (err == ENOENT) {
    return "the history directory " + debug_quote(dir) +
           " does not exist: is QELBOX_ROOT set to the "
           "root the recorder writes under (it gives ROOT/history/signals; unset, /qelbox)?";
  }
  std::string why = "cannot list the history directory " + debug_quote(dir) + ": " + std::strerror(err);
  if (err == EACCES) {
    why +=
        "; the history is readable by the members of the group qelbox (sudo usermod -aG qelbox "
        "$USER, then log in again)";
  }
  return why;
}

bool check_history_dir(const std::string& dir, const char* target) {
  const std::optional<std::string> problem = history_dir_problem(dir);
  if (problem) LOG_WARN(target, "{}", *problem);
  return !problem;
}

}  // namespace tidemark::reader
