// tidetrend: writes an interactive trend page of recorded signal history,
// or serves it over HTTP (--serve).

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "args.h"
#include "cli/standard_fds.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "logging/thread.h"
#include "page.h"
#include "page_output.h"
#include "reader/candidates.h"
#include "reader/find_interesting_files.h"
#include "reader/history_dir_check.h"
#include "reader/time_forms.h"
#include "serve/listen_address.h"
#include "serve/server.h"
#include "settings/settings.h"
#include "summary/history_trend_source.h"
#include "summary/summary_index.h"
#include "text/debug_text.h"
#include "trend/read_trend.h"
#include "version.h"

namespace tidemark::trend {
namespace {

constexpr const char* kTarget = "tidetrend";

/// `t` (seconds since 1970) as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_text(double t) {
  // The cast drops the fraction, so 59.9 prints as "1970-01-01 00:00:59 UTC". A time that gmtime_r
  // cannot turn into a date comes out as the plain number.
  const std::time_t seconds = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[64];
  if (::gmtime_r(&seconds, &tm) == nullptr || std::strftime(buf, sizeof buf, "%F %T UTC", &tm) == 0) {
    return std::to_string(t);
  }
  return buf;
}

/// The signals that end the server: blocked in every thread (call before
/// any thread starts), taken by the "signals" thread with sigtimedwait.
sigset_t stop_signals() {
  // main() blocks this set and the signal thread in serve() waits on it; sharing one function
  // keeps the two the same.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

/// The history index of this run: none with --no-index; a refused
/// --index-dir ends the run (status 2).
std::optional<std::shared_ptr<serve::SummaryIndex>> open_index(const Args& args) {
  // The budget goes from MB to bytes, 64 becoming 67108864, and is widened first so that the shift
  // is done in 64 bits; 0 stays 0. With files named on the command line, an empty text is passed
  // in place of the history directory.
  serve::ChosenIndex chosen = serve::choose_index(args.index_dir, args.no_index, uint64_t{args.index_mb} << 20,
                                                  args.filename ? std::string() : history_dir(), kTarget);
  if (!chosen.refused.empty()) {
    LOG_ERROR(kTarget, "{}", chosen.refused);
    return std::nullopt;
  }
  if (chosen.index) LOG_INFO(kTarget, "history index: {}", debug_quote(chosen.index->root()));
  // Callers must tell two empty results apart: nullopt above means a refused directory, a null
  // pointer here means a run without an index.
  return chosen.index;
}

/// `tidetrend --index`: the entries of every finished file, made on every core.
int make_index(const Args& args) {
  if (!args.filename) reader::check_history_dir(history_dir(), kTarget);
  const auto index = open_index(args);
  if (!index) return 2;
  if (!*index) {
    LOG_ERROR(kTarget, "no place for the history index: give --index-dir (no $XDG_CACHE_HOME or $HOME is set)");
    return 2;
  }
  serve::HistoryTrendSource source(args.filename, history_dir(), {}, size_t{64} << 20, 0, *index);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&](size_t done, size_t all, uint64_t bytes, uint64_t total) {
    if (!terminal) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double left = bytes > 0 ? seconds * static_cast<double>(total - bytes) / static_cast<double>(bytes) : 0;
    fmt::print(stderr, "\rindexed {} of {} files ({} of {} MB), about {:.0f} s left   ", done, all, bytes >> 20,
               total >> 20, left);
    if (done == all) fmt::print(stderr, "\n");
  };
  const unsigned cores = usable_cores();
  const size_t made = source.build_index(cores, progress);
  LOG_INFO(kTarget, "history index {}: {} entries made on {} threads in {:.1f} s", debug_quote((*index)->root()), made,
           cores, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}

/// `tidetrend --serve`: serves until SIGINT, SIGTERM or SIGHUP.
int serve(const Args& args, const PageInfo& info) {
  const auto parsed = serve::parse_listen_address(args.listen);  // checked by the parser
  if (!parsed.address) TM_PANIC("--listen {}: {}", debug_quote(args.listen), parsed.error);
  const serve::ListenAddress* address = &*parsed.address;
  LOG_INFO(kTarget, "serve: listen {}, cache {} MB", debug_quote(args.listen), args.cache_mb);

  const auto index = open_index(args);
  if (!index) return 2;
  // Declared before the server that is built on it, so it is destroyed after it.
  serve::HistoryTrendSource source(args.filename, history_dir(), args.key, args.cache_mb << 20, 900, *index);
  source.start_warming();

  serve::ServerOptions options;
  options.host = address->host;
  options.port = address->port;
  options.allowed_hosts = args.allow_host;
  options.page = info;
  serve::TrendServer server(source, options);
  if (const auto failure = server.try_bind()) {
    // An address that is none of this machine's is a usage error, as a
    // malformed one is; a port that is taken, a fault at run time.
    if (failure->not_ours) {
      LOG_ERROR(kTarget, "{}", failure->message);
      return 2;
    }
    TM_PANIC("{}", failure->message);
  }

  std::atomic<bool> done{false};
  Thread signals("signals", [&] {
    const sigset_t set = stop_signals();
    // sigtimedwait gives up after 200 ms, so the thread looks at done about five times a second; a
    // wait without a limit would sleep on if run() returned without a signal, and the join below
    // would hang.
    const timespec period{0, 200'000'000};
    while (!done.load()) {
      const int sig = ::sigtimedwait(&set, nullptr, &period);
      if (sig > 0) {
        LOG_INFO(kTarget, "got SIG{}: stopping the server", sigabbrev_np(sig));
        server.stop();
        return;
      }
    }
  });
  LOG_INFO(kTarget, "serving on {}", serve::listen_url(address->host, server.port()));
  // Blocks while the server serves. done is set after it and before the join, or the signal thread
  // could loop for ever.
  server.run();
  done.store(true);
  if (!signals.join()) TM_PANIC("the signal thread failed");
  LOG_INFO(kTarget, "server stopped");
  return 0;
}

// Runs in stages, so that a bad time option or an output that fails its check ends the run with
// status 2 before the history files are read. After a page is written, status 1 means that
// read_trend() reported something left out, and 0 that it did not.
int run(const Args& args) {
  log::log_init(args.log_level, qelbox_root() + "/log/tidetrend.log", "info", log::LogFileRule::kOptional);
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidetrend v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));

  PageInfo info;
  const reader::TimeForms forms{reader::wall_clock_now(), args.local};
  // The || stops at the first failure, so when --since is wrong --until is not looked at.
  if (!reader::parse_time_option("--since", args.since, info.since, forms, kTarget) ||
      !reader::parse_time_option("--until", args.until, info.until, forms, kTarget)) {
    return 2;
  }
  info.keys = args.key;
  info.groups = args.group;
  info.points_asked = args.points;
  if (args.serve) return serve(args, info);  // the server says it, and again when it changes
  if (args.index) return make_index(args);
  if (!args.filename) reader::check_history_dir(history_dir(), kTarget);
  // A page that could not be written is found before the history is read.
  if (const Failure error = try_check_output(args.output)) {
    LOG_ERROR(kTarget,
              "cannot write the page to {}: {}; give -o the name of a file in a directory "
              "that exists and that you may write",
              debug_quote(args.output), *error);
    return 2;
  }

  const reader::Selection selection{info.since, info.until, true, args.filename.has_value()};
  info.files = reader::find_interesting_files(reader::candidate_files(args.filename, history_dir(), kTarget), selection,
                                              kTarget);
  LOG_DEBUG(kTarget, "files after filter: {}", debug_list(info.files));

  TrendOptions options;
  options.since = info.since;
  options.until = info.until;
  options.points = args.points;
  const TrendResult result = read_trend(info.files, options, args.key);
  const Trend& trend = result.trend;
  for (const auto& p : result.unmatched_keys) {
    LOG_WARN(kTarget, "--key {} matches no signal in the files read", debug_quote(p));
  }
  // read_trend() may settle on fewer points than asked; the user is told, as the charts are then
  // coarser than --points allows.
  if (trend.points < args.points) {
    LOG_INFO(kTarget, "{} signals: at most {} points each (not {}) to keep the page small", trend.signals.size(),
             trend.points, args.points);
  }

  if (result.implausible > 0) {
    LOG_WARN(kTarget,
             "left out {} records whose time or values are not finite, or whose time "
             "lies before 1970 or after {} (a year after the newest file's name)",
             result.implausible, utc_text(result.latest_plausible));
  }

  const std::string page = render_page(trend, info);
  // The check before reading cannot rule out a later failure, such as a disk that fills up
  // meanwhile, so the result is tested again here.
  if (const Failure error = try_write_output(args.output, page)) {
    TM_PANIC("failed writing the page {}: {}", debug_quote(args.output), *error);
  }
  LOG_INFO(kTarget, "wrote {} ({} bytes): {} signals, {} records from {} files", debug_quote(args.output), page.size(),
           trend.signals.size(), trend.records, info.files.size());
  return result.left_out ? 1 : 0;
}

}  // namespace
}  // namespace tidemark::trend

int main(int argc, char** argv) {
  // The page goes to a file; a closed standard output or error only loses messages.
  tidemark::cli::ensure_standard_fds();
  ::signal(SIGPIPE, SIG_IGN);
  // Parsed outside run_main(), since --help and usage errors end the program before run() sets up
  // logging.
  auto parsed = tidemark::trend::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  // A new thread inherits the signal mask of the one that starts it, so the block must be in place
  // before run() starts any. Without --serve no thread waits for these signals, so they are not
  // blocked.
  if (parsed.args->serve) {
    const sigset_t set = tidemark::trend::stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  return tidemark::run_main([&] { return tidemark::trend::run(*parsed.args); });
}
