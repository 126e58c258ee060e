// tidescan: prints recorded signal history as JSON lines.

#include <signal.h>

#include <string>
#include <utility>

#include "args.h"
#include "cli/standard_fds.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "output.h"
#include "reader/candidates.h"
#include "reader/date.h"
#include "reader/find_interesting_files.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_window.h"
#include "settings/settings.h"
#include "text/debug_text.h"
#include "version.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

/// 1 when records of a file the recorder finished during the run were left
/// out (said at Warn), else 0.
int exit_status(const reader::RecordWindow& window) {
  return window.records().left_out() ? 1 : 0;
}

int run(const Args& args) {
  log::log_init(args.log_level, qelbox_root() + "/log/tidescan.log", "debug");
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidescan v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));
  if (!args.key.empty() || args.whole_window) LOG_INFO(kTarget, "options: {}", debug_string_extra(args));

  std::optional<double> since;
  std::optional<double> until;
  if (!reader::parse_bound(args.since, since, kTarget) ||
      !reader::parse_bound(args.until, until, kTarget)) {
    return 2;
  }
  if (since && until && !(*since < *until)) {
    LOG_WARN(kTarget, "the interval is empty: --since {} is not before --until {}, so no record "
             "can be printed", debug_quote(*args.since), debug_quote(*args.until));
  }

  const reader::Selection selection{since, until, args.whole_window, args.filename.has_value()};
  auto files = reader::find_interesting_files(
      reader::candidate_files(args.filename, history_dir(), kTarget), selection, kTarget);
  LOG_DEBUG(kTarget, "files after filter: {}", debug_list(files));

  reader::RecordWindow window(
      reader::ManyRecordReader(std::move(files), args.whole_window, kTarget), since, until);
  RecordPrinter printer;
  if (args.key.empty()) {
    while (const std::optional<Record> record = window.next()) printer.print(*record);
    return exit_status(window);
  }
  reader::KeyFilter filter(args.key);
  window.on_early([&](const Record& r) { filter.note(r); });
  while (const std::optional<Record> record = window.next()) {
    filter.note(*record);
    if (filter.passes(*record)) printer.print(*record);
  }
  filter.warn_unmatched(kTarget);
  return exit_status(window);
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
