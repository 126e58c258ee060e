#include "args.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "serve/listen_address.h"
#include "text/debug_text.h"

namespace tidemark::trend {

ParsedArgs parse_args(int argc, const char* const* argv) {
  auto app = cli::make_app(
      "Writes one self-contained HTML page with a trend chart of each selected signal over the "
      "selected time",
      "tidetrend");
  const auto once = CLI::MultiOptionPolicy::Throw;

  Args args;
  std::vector<std::string> filename;
  std::string since;
  std::string until;
  std::string log_level;
  app->add_option("FILENAME", filename, "History files to read (default: the history directory)")
      ->type_name("FILENAME");
  auto* since_opt = app->add_option("--since", since, "Starting date of requested interval")
                        ->type_name("SINCE")
                        ->multi_option_policy(once);
  auto* until_opt = app->add_option("--until", until, "Ending date of requested interval")
                        ->type_name("UNTIL")
                        ->multi_option_policy(once);
  app->add_option("--key", args.key,
                  "Only signals whose name matches PATTERN (shell glob, case-sensitive; may be "
                  "given several times)")
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("--group", args.group,
                  "Draw the signals whose name matches PATTERN (shell glob, as --key) in one chart; "
                  "may be given several times, one chart each")
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("-o,--output", args.output, "Page to write. Default: trend.html")
      ->type_name("FILE")
      ->multi_option_policy(once);
  app->add_option("--points", args.points,
                  "A signal with more records than N is drawn from at most N buckets of equal time "
                  "(least and greatest value, and the time-weighted mean or, for a value signal, "
                  "the value at its end). Default: 2000")
      ->type_name("N")
      ->check(CLI::Range(size_t{2}, size_t{1000000}))
      ->multi_option_policy(once);
  auto* level_opt = app->add_option("--log-level", log_level, "Set log level")
                        ->type_name("LOG_LEVEL")
                        ->multi_option_policy(once);

  app->add_flag("--local", args.local, "Read --since and --until without a zone as local time");
  auto* serve_opt = app->add_flag("--serve", args.serve,
                "Serve the trend over HTTP instead of writing a page: the page, and the data behind "
                "it as JSON (GET /api/signals, /api/trend); --since and --until set the window the "
                "page opens on");
  app->add_option("--listen", args.listen,
                  "With --serve: the address and port to listen on (IPv4, [IPv6] or localhost; "
                  "port 0: a free one). Default: 127.0.0.1:8640, this machine only")
      ->type_name("ADDR:PORT")
      ->check(CLI::Validator(
          [](const std::string& text) {
            std::string why;
            return serve::parse_listen_address(text, why) ? std::string() : why;
          },
          "", "ADDR:PORT"))
      ->needs(serve_opt)
      ->multi_option_policy(once);
  app->add_option("--cache-mb", args.cache_mb,
                  "With --serve: memory in MB for the summaries of finished history files, at most "
                  "(at least 16; the least recently used go first). Default: 512")
      ->type_name("N")
      ->check(CLI::Range(size_t{16}, size_t{1} << 30))
      ->needs(serve_opt)
      ->multi_option_policy(once);
  if (auto status = cli::parse(*app, argc, argv)) return {std::nullopt, *status};
  if (serve_opt->count() > 0 && app->get_option("--output")->count() > 0) {
    fmt::print(stderr, "--serve writes no page: -o/--output cannot be given with it\n");
    return {std::nullopt, 2};
  }
  if (!filename.empty()) args.filename = std::move(filename);
  if (since_opt->count() > 0) args.since = since;
  if (until_opt->count() > 0) args.until = until;
  if (level_opt->count() > 0) args.log_level = log_level;
  return {std::move(args), 0};
}

std::string debug_string(const Args& args) {
  return fmt::format(
      "Args {{ filename: {}, since: {}, until: {}, key: {}, group: {}, output: {}, points: {}, "
      "log_level: {} }}",
      debug_optional_list(args.filename), debug_optional(args.since), debug_optional(args.until),
      debug_list(args.key), debug_list(args.group), debug_quote(args.output), args.points, debug_optional(args.log_level));
}

}  // namespace tidemark::trend
