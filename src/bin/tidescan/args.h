#pragma once
// The reader's command line.

#include <optional>
#include <string>
#include <vector>

namespace tidemark::scan {

struct Args {
  std::optional<std::vector<std::string>> filename;  // absent: list the history directory
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::string format = "text";  // logged, never interpreted
  std::optional<std::string> log_level;
  std::vector<std::string> key;          // --key patterns; empty: every record
  bool whole_window = false;             // --whole-window
  std::optional<std::string> at;         // --at: the state of every signal at that time
  bool local = false;                    // --local: times without a zone are local time
  bool csv = false;                      // --csv: CSV rows instead of JSON lines
  bool signals = false;                  // --signals: every signal, its kind, times and newest value
  bool last_change = false;              // --last-change: each signal's newest change
  bool status = false;                   // --status: is it recording, how old, how fast, how much room
  bool json = false;                     // --json: --status as one JSON object
  std::optional<double> stale;           // --stale SECONDS: the oldest newest record --status accepts
  std::optional<std::string> every;      // --every DURATION: one row per interval, one column per signal
  std::string stat = "mean";             // --stat: what each --every cell holds
  std::optional<std::string> index_dir;  // --index-dir: where the history index lives
  bool no_index = false;                 // --no-index
};

/// Parses the command line. Returns the arguments, or the exit status when the
/// program must end now: 0 after --help/--version (printed on standard
/// output), 2 after a parse error (reported on standard error).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_status = 0;
};
ParsedArgs parse_args(int argc, const char* const* argv);

/// Args { filename: None, since: Some("2024-05-01"), until: None, format: "text", log_level: None }
std::string debug_string(const Args& args);

/// Options { key: ["IORSH_AI_*"], whole_window: true, at: None, local: false, csv: false,
/// signals: false, last_change: false, status: false, json: false, stale: None, every: None,
/// stat: "mean" }:
/// the options beyond
/// the five above, logged on a line of their own when any is given.
std::string debug_string_extra(const Args& args);

}  // namespace tidemark::scan
