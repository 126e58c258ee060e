// tidescan: prints recorded signal history as JSON lines.

#include <signal.h>

#include <string>
#include <utility>

#include "args.h"
#include "candidates.h"
#include "cli/standard_fds.h"
#include "date.h"
#include "find_interesting_files.h"
#include "key_filter.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "many_record_reader.h"
#include "output.h"
#include "record_window.h"
#include "settings/settings.h"
#include "text/debug_text.h"
#include "version.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

int run(const Args& args) {
  log::log_init(args.log_level, qelbox_root() + "/log/tidescan.log", "debug", log::LogFileRule::kOptional);
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidescan v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));
  if (!args.key.empty() || args.whole_window) LOG_INFO(kTarget, "options: {}", debug_string_extra(args));

  std::optional<double> since;
  std::optional<double> until;
  if (!parse_bound(args.since, since, kTarget) || !parse_bound(args.until, until, kTarget)) return 2;
  if (since && until && !(*since < *until)) {
    LOG_WARN(kTarget, "the interval is empty: --since {} is not before --until {}, so no record "
             "can be printed", debug_quote(*args.since), debug_quote(*args.until));
  }

  auto candidates = candidate_files(args.filename, history_dir());
  const bool named = args.filename.has_value();
  auto files = args.whole_window
                   ? find_files_reaching_window(std::move(candidates), since, until, named)
                   : find_interesting_files(std::move(candidates), since, until, named);
  LOG_DEBUG(kTarget, "files after filter: {}", debug_list(files));

  RecordWindow window(ManyRecordReader(std::move(files), args.whole_window), since, until);
  RecordPrinter printer;
  if (args.key.empty()) {
    while (const std::optional<Record> record = window.next()) printer.print(*record);
    return 0;
  }
  KeyFilter filter(args.key);
  window.on_early([&](const Record& r) { filter.note(r); });
  while (const std::optional<Record> record = window.next()) {
    filter.note(*record);
    if (filter.passes(*record)) printer.print(*record);
  }
  filter.warn_unmatched();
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
