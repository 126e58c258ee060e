/*
 * Turns the command line into an Args, and an Args into text for the log. parse_args() registers
 * the options on one CLI11 app, bound to fields of args or to locals, or added through the
 * ReaderOptions helper; their values arrive when cli::parse() runs. Which options go together is
 * declared with needs() and excludes(), so an option must be registered before another can name
 * it. After a successful parse the locals are copied into their optional fields and the helper
 * stores its values.
 */
#include "args.h"

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/reader_options.h"
#include "reader/at_state.h"
#include "reader/intervals.h"
#include "text/debug_text.h"

namespace tidemark::scan {

ParsedArgs parse_args(int argc, const char* const* argv) {
  auto app = cli::make_app("Prints recorded signal history as JSON lines");
  // For options that take a single value: a second --at, say, is a parse error, so no value
  // silently wins over another.
  const auto once = CLI::MultiOptionPolicy::Throw;

  Args args;
  cli::ReaderOptions reader(*app);
  reader.add_files("");
  auto* since_opt = reader.add_since();
  auto* until_opt = reader.add_until();
  app->add_option("--format", args.format, "Output format (\"text\", \"json\"). Default: text")
      ->type_name("FORMAT")
      ->multi_option_policy(once);
  reader.add_log_level();
  reader.add_key(
      "Only value and range records of signals whose name matches PATTERN (shell glob, "
      "case-sensitive; may be given several times); leaves out header and footer records");
  app->add_flag("--whole-window", args.whole_window,
                "Also read the file that started before --since but reaches into the window, "
                "and the file being written, from its work file (….msgpack_) up to its last "
                "complete record");

  // A plain target cannot show whether its option was given. count() decides that after the parse,
  // so an absent option leaves its field in args empty.
  std::string at;
  double stale = 0;
  auto* at_opt = app->add_option("--at", at,
                                 "Print the state of every signal at TIME: each one's last value "
                                 "or range record at or before it, in key order")
                     ->type_name("TIME")
                     ->multi_option_policy(once)
                     ->excludes(since_opt)
                     ->excludes(until_opt);
  reader.add_local(
      "Read times without a zone as local time, not UTC; --csv then writes local time with its "
      "offset");
  reader.add_index_dir();
  // --until is not excluded here, so --signals --until TIME passes these rules, while --signals
  // --since TIME is a parse error.
  auto* signals_opt =
      app->add_flag("--signals", args.signals,
                    "Print every signal of the history (or of the files named): its kind, the time of its first "
                    "and newest record and its newest value, one line each in key order; reads only the first "
                    "and the newest file")
          ->excludes(at_opt)
          ->excludes(since_opt);
  auto* last_change_opt =
      app->add_flag("--last-change", args.last_change,
                    "Print each signal's newest change (not a forced snapshot of a file's opening or "
                    "closing) as the record itself, in key order, reading back from the newest file "
                    "only as far as needed (or to --since)")
          ->excludes(at_opt)
          ->excludes(signals_opt);
  auto* status_opt =
      app->add_flag("--status", args.status,
                    "Say whether a recorder is writing the history now: its process, the file being written, "
                    "the newest record's time and age, records a second over the last minute, bytes a day over "
                    "the last seven days and how long the free space lasts; status 0 when a recorder holds the "
                    "history directory and its newest record is at most --stale seconds old, else 1 with the "
                    "reason; reads only the newest files")
          ->excludes(at_opt)
          ->excludes(since_opt)
          ->excludes(until_opt)
          ->excludes(signals_opt);
  app->add_flag("--json", args.json, "With --status: one JSON object instead of lines of text")->needs(status_opt);
  // 0 is accepted and a negative number refused. The default appears only in the help text:
  // without the option args.stale stays empty, and its reader has to supply the default.
  app->add_option("--stale", stale,
                  fmt::format("With --status: the age in seconds beyond which the newest record means that "
                              "nothing is recorded. Default: {:g} (a steady signal still gets a record every 10 s)",
                              reader::kStaleSeconds))
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber)
      ->multi_option_policy(once)
      ->needs(status_opt);
  std::string every;
  // The rows need a start, so leaving out --since is a parse error; without --until they run to
  // now.
  auto* every_opt =
      app->add_option("--every", every,
                      "One row per interval of DURATION (1s, 10s, 1m, 15m, 1h, 1d: a whole number and "
                      "s, m, h or d) over --since to --until (or now), one column per signal, each "
                      "cell the --stat of the signal over the interval; intervals are whole "
                      "multiples of DURATION on the clock shown (UTC, or local time with --local: "
                      "a 1d interval starts at midnight)")
          ->type_name("DURATION")
          ->multi_option_policy(once)
          ->needs(since_opt)
          ->excludes(at_opt)
          ->excludes(signals_opt)
          ->excludes(status_opt)
          ->excludes(last_change_opt)
          ->check([](const std::string& text) {
            // A CLI11 check returns an empty string for valid text and the error message
            // otherwise. The parsed interval is dropped: for 15m, args.every holds the text "15m",
            // which has to be parsed again where it is used.
            return reader::parse_interval(text) ? std::string() : "not a DURATION such as 1s, 10s, 1m, 15m, 1h, 1d";
          });
  // The names match case-sensitively, so MEAN is refused. needs() applies only when --stat is
  // given, so the default mean in args causes no error without --every.
  app->add_option("--stat", args.stat,
                  "With --every: what a cell holds: mean (the time-weighted mean; default), min, max, or last "
                  "(the value at the interval's end)")
      ->type_name("STAT")
      ->multi_option_policy(once)
      ->check(CLI::IsMember({"mean", "min", "max", "last"}))
      ->needs(every_opt);
  app->add_flag("--csv", args.csv,
                "Print value and range records as CSV (time,key,type,value,min,max,mean,reason,t) "
                "instead of JSON lines: the time as a spreadsheet reads it (\"2026-12-17 13:10:30.250\", "
                "UTC, or local time with a utc_offset column under --local), t in seconds since 1970")
      ->excludes(status_opt);
  app->footer(
      "Times (--since, --until, --at): now; -90s, -10m, -2h, -1d (back from now); @SECONDS "
      "(since 1970); YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS[.fff]]\", YYYY-MM-DDTHH:MM[:SS[.fff]], "
      "HH:MM[:SS[.fff]] (today), each optionally with a zone: Z, +01:00, +0100, -05:00. Without a "
      "zone a time is UTC, or local time with --local.");

  // Returns without any Args, so the caller must go by exit_status alone.
  if (auto status = cli::parse(*app, argc, argv)) return {std::nullopt, *status};
  if (at_opt->count() > 0) args.at = at;
  // count() keeps --stale 0 apart from no --stale: the first stores 0, the second leaves the field
  // empty. The lookup goes by name and throws when no such option is registered, so a rename must
  // change both places.
  if (app->get_option("--stale")->count() > 0) args.stale = stale;
  if (every_opt->count() > 0) args.every = every;
  // Has to come before the return, which moves args away.
  reader.store_into(args);
  return {std::move(args), 0};
}

std::string debug_string(const Args& args) {
  return fmt::format("Args {{ filename: {}, since: {}, until: {}, format: {}, log_level: {} }}",
                     debug_optional_list(args.filename), debug_optional(args.since), debug_optional(args.until),
                     debug_quote(args.format), debug_optional(args.log_level));
}

// An absent stale prints as None, and a stale of 2.5 as Some(2.5).
std::string debug_string_extra(const Args& args) {
  return fmt::format(
      "Options {{ key: {}, whole_window: {}, at: {}, local: {}, csv: {}, signals: {}, last_change: {}, "
      "status: {}, json: {}, stale: {}, every: {}, stat: {} }}",
      debug_list(args.key), args.whole_window, debug_optional(args.at), args.local, args.csv, args.signals,
      args.last_change, args.status, args.json, args.stale ? fmt::format("Some({})", *args.stale) : std::string("None"),
      debug_optional(args.every), debug_quote(args.stat));
}

}  // namespace tidemark::scan
