#include "args.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "logging/debug_text.h"
#include "logging/utf8.h"

namespace tidemark {

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App app{"Records the signals of the shared-memory store into history files", "tidemark"};
  app.set_version_flag("-V,--version", "tidemark 21.0.0", "Print version information");
  app.set_help_flag("-h,--help", "Print help information");

  Args args;
  std::string filename;
  app.add_option("FILENAME", filename)->type_name("FILENAME");
  app.add_flag("--disable-aggregation", args.disable_aggregation,
               "Disable analog values aggregation")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--format", args.format, "Output format (\"msgpack\", \"json\"). Default: msgpack")
      ->type_name("FORMAT")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  std::string log_level;
  auto* level_opt = app.add_option("--log-level", log_level, "Set log level")
                        ->type_name("LOG_LEVEL")
                        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  for (int i = 1; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "error: argument %d is not valid UTF-8 text\n", i);
      return {std::nullopt, 2};
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    app.exit(e);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return {std::nullopt, 2};
  }
  if (app.count("FILENAME") > 0) args.filename = filename;
  if (level_opt->count() > 0) args.log_level = log_level;
  return {std::move(args), 0};
}

std::string debug_string(const Args& args) {
  return fmt::format("Args {{ filename: {}, disable_aggregation: {}, format: {}, log_level: {} }}",
                     debug_optional(args.filename), args.disable_aggregation,
                     debug_quote(args.format), debug_optional(args.log_level));
}

}  // namespace tidemark
