/*
 * Binds the options to an Args and a few locals, then fills in after a successful parse what
 * depends on whether an option was given.
 */
#include "args.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "text/debug_text.h"

namespace tidemark {

ParsedArgs parse_args(int argc, const char* const* argv) {
  auto app = cli::make_app("Records the signals of the shared-memory store into history files");

  Args args;
  std::string filename;
  app->add_option("FILENAME", filename)->type_name("FILENAME");
  // Repeating the flag is a parse error, and so is `--disable-aggregation=false`.
  app->add_flag("--disable-aggregation", args.disable_aggregation, "Disable analog values aggregation")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app->add_option("--format", args.format_word, "Output format (\"msgpack\", \"json\"). Default: msgpack")
      ->type_name("FORMAT")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  std::string log_level;
  auto* level_opt = app->add_option("--log-level", log_level, "Set log level")
                        ->type_name("LOG_LEVEL")
                        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  if (auto status = cli::parse(*app, argc, argv)) return {std::nullopt, *status};
  // Tests the count, not the string, so an argument given as empty stays distinct from one left
  // out, which remains nullopt.
  if (app->count("FILENAME") > 0) args.filename = filename;
  args.format = parse_output_format(args.format_word);
  if (level_opt->count() > 0) args.log_level = log_level;
  return {std::move(args), 0};
}

std::string debug_string(const Args& args) {
  // Prints the word rather than the parsed format, so an unknown `--format foo` still shows as
  // given.
  return fmt::format("Args {{ filename: {}, disable_aggregation: {}, format: {}, log_level: {} }}",
                     debug_optional(args.filename), args.disable_aggregation, debug_quote(args.format_word),
                     debug_optional(args.log_level));
}

}  // namespace tidemark
