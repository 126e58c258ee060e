#pragma once
// The recorder's command line.

#include <optional>
#include <string>

#include "output_format.h"

namespace tidemark {

struct Args {
  std::optional<std::string> filename;
  bool disable_aggregation = false;
  /// The word given to --format, as given (the start lines of the log show it).
  std::string format_word = "msgpack";
  /// The format it names; nothing for an unknown word, which the program
  /// reports once its log is set up.
  std::optional<OutputFormat> format = OutputFormat::MessagePack;
  std::optional<std::string> log_level;
};

/// Parses the command line. Returns the arguments, or the exit status when
/// the program must end now: 0 after --help/--version (printed to stdout), 2
/// after a parse error (reported on stderr).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_status = 0;
};
ParsedArgs parse_args(int argc, const char* const* argv);

/// Args { filename: None, disable_aggregation: false, format: "msgpack", log_level: None }
std::string debug_string(const Args& args);

}  // namespace tidemark
