#pragma once
// The trend page's command line.

#include <optional>
#include <string>
#include <vector>

namespace tidemark::trend {

struct Args {
  std::optional<std::vector<std::string>> filename;  // absent: the history directory
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::vector<std::string> key;    // empty: every signal
  std::vector<std::string> group;  // each: the signals it matches share one chart
  std::string output = "trend.html";
  size_t points = 2000;
  std::optional<std::string> log_level;
  bool local = false;                     // --local: times without a zone are local time
  bool serve = false;                     // --serve: an HTTP server instead of a page
  std::string listen = "127.0.0.1:8640";  // --listen ADDR:PORT, checked by the parser
  std::vector<std::string> allow_host;    // --allow-host NAME: more names a request's Host may give
  size_t cache_mb = 512;                  // --cache-mb: the server's memory for what it keeps of the history
  bool index = false;                     // --index: make the history index's missing entries, then end
  std::optional<std::string> index_dir;   // --index-dir: where the history index lives
  bool no_index = false;                  // --no-index
  size_t index_mb = 0;                    // --index-mb: its budget on disk; 0: a tenth of the history's size
};

/// Parses the command line: the arguments, or the exit status when the
/// program must end now (0 after --help/--version, 2 after a parse error).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_status = 0;
};
ParsedArgs parse_args(int argc, const char* const* argv);

/// Args { filename: None, since: None, until: None, key: [], group: [], output: "trend.html", points: 2000, log_level:
/// None }
std::string debug_string(const Args& args);

}  // namespace tidemark::trend
