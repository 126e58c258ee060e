#pragma once
// Says why a reader that lists the history directory finds nothing there
// before it answers with nothing: the directory does not exist (a forgotten
// `export QELBOX_ROOT`, say), or this account may not list it (the history
// is readable by the members of the group "qelbox").

#include <optional>
#include <string>

namespace tidemark::reader {

/// Why `dir` cannot be listed, in words that name it and say what to do;
/// nothing when it can.
std::optional<std::string> history_dir_problem(const std::string& dir);

/// True when `dir` can be listed; otherwise one Warn under `target` (the
/// problem above), and false.
bool check_history_dir(const std::string& dir, const char* target);

}  // namespace tidemark::reader
