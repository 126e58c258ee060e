#pragma once
// The list of files the reader considers, before any of them is opened.

#include <optional>
#include <string>
#include <vector>

namespace tidemark::reader {

/// The files named on the command line, as given (unsorted, unchecked); when
/// none are named, every regular file and directory of `history_dir` (any
/// name but the recorder's lock file, kRecorderLockName) in name order:
/// names compared with ASCII letters folded to upper case, ties by bytes
/// (find_interesting_files puts them in start order). A directory that
/// cannot be listed gives an empty list, silently (history_dir_check.h says
/// why, once); an entry whose name is not valid UTF-8 is skipped with a
/// Warn line; an entry of another kind (a FIFO, a socket, a device, which
/// could block when opened) or one that vanished is skipped with a Debug
/// line. Named files are never checked, so `tidescan <(...)` reads a pipe.
/// Log lines go to `log_target`.
std::vector<std::string> candidate_files(const std::optional<std::vector<std::string>>& filename,
                                         const std::string& history_dir, const char* log_target);

}  // namespace tidemark::reader
