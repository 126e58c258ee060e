// tidescan: prints recorded signal history as JSON lines.

#include <signal.h>

#include <string>
#include <utility>

#include "args.h"
#include "candidates.h"
#include "cli/standard_fds.h"
#include "date.h"
#include "find_interesting_files.h"
#include "logging/debug_text.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "logging/settings.h"
#include "many_record_reader.h"
#include "output.h"
#include "record_window.h"
#include "version.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

/// Converts a bound; false (with the error logged) when it does not parse.
bool convert_bound(const std::optional<std::string>& text, std::optional<double>& bound) {
  if (!text) return true;
  const ParsedDate parsed = try_parse_date(*text);
  if (!parsed.time) {
    LOG_ERROR(kTarget, "{}", parsed.error);
    return false;
  }
  bound = parsed.time;
  return true;
}

int run(const Args& args) {
  log::log_init(args.log_level, qelbox_root() + "/log/tidescan.log", "debug");
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidescan v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));

  std::optional<double> since;
  std::optional<double> until;
  if (!convert_bound(args.since, since) || !convert_bound(args.until, until)) return 2;
  if (since && until && !(*since < *until)) {
    LOG_WARN(kTarget, "the interval is empty: --since {} is not before --until {}, so no record "
             "can be printed", debug_quote(*args.since), debug_quote(*args.until));
  }

  auto files = find_interesting_files(candidate_files(args.filename, history_dir()), since, until,
                                      args.filename.has_value());
  LOG_DEBUG(kTarget, "files after filter: {}", debug_list(files));

  RecordWindow window(ManyRecordReader(std::move(files)), since, until);
  RecordPrinter printer;
  while (const std::optional<Record> record = window.next()) printer.print(*record);
  return 0;
}

}  // namespace
}  // namespace tidemark::scan

int main(int argc, char** argv) {
  // Printing the records is the whole job: a closed stdout must fail, not discard them.
  tidemark::cli::ensure_standard_fds(tidemark::cli::ClosedStdout::kFail);
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = tidemark::scan::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  return tidemark::run_main([&] { return tidemark::scan::run(*parsed.args); });
}
