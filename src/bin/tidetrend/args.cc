/*
 * Declares the options of the command line, parses them and returns either filled-in Args or an
 * exit status. Options declared here write into args during the parse, while those added through
 * cli::ReaderOptions are handed over by store_into() at the end. Rules between options are kept
 * partly by the parser (needs, excludes) and partly by checks after the parse, which print a
 * message and give status 2.
 */
#include "args.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/reader_options.h"
#include "serve/listen_address.h"
#include "text/debug_text.h"

namespace tidemark::trend {

ParsedArgs parse_args(int argc, const char* const* argv) {
  auto app = cli::make_app(
      "Writes one self-contained HTML page with a trend chart of each selected signal over the "
      "selected time",
      "tidetrend");
  // Giving such an option twice is a parse error, rather than one value silently winning.
  const auto once = CLI::MultiOptionPolicy::Throw;

  Args args;
  cli::ReaderOptions reader(*app);
  reader.add_files("History files to read (default: the history directory)");
  reader.add_since();
  reader.add_until();
  reader.add_key(
      "Only signals whose name matches PATTERN (shell glob, case-sensitive; may be given several "
      "times)");
  // allow_extra_args(false) makes each --group take exactly one value, so a file name after it is
  // still read as a file; TakeAll gathers the values of repeated options.
  app->add_option("--group", args.group,
                  "Draw the signals whose name matches PATTERN (shell glob, as --key) in one chart; "
                  "may be given several times, one chart each")
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("-o,--output", args.output, "Page to write. Default: trend.html")
      ->type_name("FILE")
      ->multi_option_policy(once);
  // Range takes in both ends: 2 and 1000000 are accepted, 1 is not.
  app->add_option("--points", args.points,
                  "A signal with more records than N is drawn from at most N buckets of equal time "
                  "(least and greatest value, and the time-weighted mean or, for a value signal, "
                  "the value at its end). Default: 2000")
      ->type_name("N")
      ->check(CLI::Range(size_t{2}, size_t{1000000}))
      ->multi_option_policy(once);
  reader.add_log_level();

  reader.add_local("Read --since and --until without a zone as local time");
  auto* serve_opt = app->add_flag("--serve", args.serve,
                                  "Serve the trend over HTTP instead of writing a page: the page, and the data behind "
                                  "it as JSON (GET /api/signals, /api/trend); --since and --until set the window the "
                                  "page opens on");
  // The validator returns the error text, and an empty one means the address is accepted. It runs
  // on a given value only, not on the default in Args. needs() refuses the option without --serve.
  app->add_option("--listen", args.listen,
                  "With --serve: the address and port to listen on (IPv4, [IPv6] or localhost; "
                  "port 0: a free one). Default: 127.0.0.1:8640, this machine only")
      ->type_name("ADDR:PORT")
      ->check(CLI::Validator([](const std::string& text) { return serve::parse_listen_address(text).error; }, "",
                             "ADDR:PORT"))
      ->needs(serve_opt)
      ->multi_option_policy(once);
  // The upper end, 2^30 MB, keeps the later shift to bytes in range: 2^30 << 20 is 2^50, which
  // fits in 64 bits.
  app->add_option("--cache-mb", args.cache_mb,
                  "With --serve: memory in MB for what the server keeps of the history, at most: the "
                  "summaries of finished files (the least recently used go first) and the last minutes of "
                  "records (at least 16). Default: 512")
      ->type_name("N")
      ->check(CLI::Range(size_t{16}, size_t{1} << 30))
      ->needs(serve_opt)
      ->multi_option_policy(once);
  // host_name_problem() gives no value when it finds nothing wrong; the validator wants an empty
  // text for that, hence value_or.
  app->add_option("--allow-host", args.allow_host,
                  "With --serve: one more name that requests may give as their Host, beside localhost, "
                  "127.0.0.1, [::1] and the --listen address (the name this machine is reached by; "
                  "may be given several times). Other names are refused, so that no web page can "
                  "read the server through a name of its own")
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](const std::string& text) { return serve::host_name_problem(text).value_or(std::string()); }, "", "NAME"))
      ->needs(serve_opt)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* index_opt = app->add_flag("--index", args.index,
                                  "Make the history index's entry of every finished history file that has none "
                                  "(on every core; a progress line on a terminal), remove those of files gone, "
                                  "then end. The server does the same in the background");
  reader.add_index_dir();
  app->add_option("--index-mb", args.index_mb,
                  "The most the history index may take on disk, in MB: past it the entries least recently "
                  "used go. Default: a tenth of the history files' size, at least 64")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{1} << 30))
      ->multi_option_policy(once);
  // One call is enough: the parser refuses the pair in whichever order the two are given.
  index_opt->excludes(serve_opt);
  if (auto status = cli::parse(*app, argc, argv)) return {std::nullopt, *status};
  if (args.index && app->get_option("--no-index")->count() > 0) {
    fmt::print(stderr, "--index makes the history index: --no-index cannot be given with it\n");
    return {std::nullopt, 2};
  }
  // The count is tested, not args.output, since the default "trend.html" cannot be told from the
  // same name given by the user.
  if (args.index && app->get_option("--output")->count() > 0) {
    fmt::print(stderr, "--index writes no page: -o/--output cannot be given with it\n");
    return {std::nullopt, 2};
  }
  if (serve_opt->count() > 0 && app->get_option("--output")->count() > 0) {
    fmt::print(stderr, "--serve writes no page: -o/--output cannot be given with it\n");
    return {std::nullopt, 2};
  }
  // Must come after a successful parse and before args is moved out.
  reader.store_into(args);
  return {std::move(args), 0};
}

// Doubled braces print as single ones. Placeholders and arguments are matched by position alone,
// so a new field must go into both lists at the same place.
std::string debug_string(const Args& args) {
  return fmt::format(
      "Args {{ filename: {}, since: {}, until: {}, key: {}, group: {}, output: {}, points: {}, "
      "log_level: {}, index: {}, index_dir: {}, no_index: {}, index_mb: {} }}",
      debug_optional_list(args.filename), debug_optional(args.since), debug_optional(args.until), debug_list(args.key),
      debug_list(args.group), debug_quote(args.output), args.points, debug_optional(args.log_level), args.index,
      debug_optional(args.index_dir), args.no_index, args.index_mb);
}

}  // namespace tidemark::trend
