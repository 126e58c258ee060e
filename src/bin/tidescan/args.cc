#include "args.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "text/debug_text.h"

namespace tidemark::scan {

ParsedArgs parse_args(int argc, const char* const* argv) {
  auto app = cli::make_app("Prints recorded signal history as JSON lines");
  const auto once = CLI::MultiOptionPolicy::Throw;

  Args args;
  std::vector<std::string> filename;
  std::string since;
  std::string until;
  std::string log_level;
  app->add_option("FILENAME", filename)->type_name("FILENAME");
  auto* since_opt = app->add_option("--since", since, "Starting date of requested interval")
                        ->type_name("SINCE")
                        ->multi_option_policy(once);
  auto* until_opt = app->add_option("--until", until, "Ending date of requested interval")
                        ->type_name("UNTIL")
                        ->multi_option_policy(once);
  app->add_option("--format", args.format, "Output format (\"text\", \"json\"). Default: text")
      ->type_name("FORMAT")
      ->multi_option_policy(once);
  auto* level_opt = app->add_option("--log-level", log_level, "Set log level")
                        ->type_name("LOG_LEVEL")
                        ->multi_option_policy(once);
  app->add_option("--key", args.key,
                  "Only value and range records of signals whose name matches PATTERN (shell "
                  "glob, case-sensitive; may be given several times); leaves out header and "
                  "footer records")
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_flag("--whole-window", args.whole_window,
                "Also read the file that started before --since but reaches into the window, "
                "and the file being written, from its work file (….msgpack_) up to its last "
                "complete record");

  if (auto status = cli::parse(*app, argc, argv)) return {std::nullopt, *status};
  if (!filename.empty()) args.filename = std::move(filename);
  if (since_opt->count() > 0) args.since = since;
  if (until_opt->count() > 0) args.until = until;
  if (level_opt->count() > 0) args.log_level = log_level;
  return {std::move(args), 0};
}

std::string debug_string(const Args& args) {
  return fmt::format("Args {{ filename: {}, since: {}, until: {}, format: {}, log_level: {} }}",
                     debug_optional_list(args.filename), debug_optional(args.since),
                     debug_optional(args.until), debug_quote(args.format),
                     debug_optional(args.log_level));
}

std::string debug_string_extra(const Args& args) {
  return fmt::format("Options {{ key: {}, whole_window: {} }}", debug_list(args.key),
                     args.whole_window);
}

}  // namespace tidemark::scan
