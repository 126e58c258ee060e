// tidescan: prints recorded signal history as JSON lines (or CSV rows).

#include <signal.h>

#include <functional>
#include <string>
#include <utility>

#include "args.h"
#include "cli/standard_fds.h"
#include "csv_output.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "output.h"
#include "reader/at_state.h"
#include "reader/candidates.h"
#include "reader/find_interesting_files.h"
#include "reader/history_dir_check.h"
#include "reader/history_status.h"
#include "reader/intervals.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_window.h"
#include "reader/selection_notes.h"
#include "reader/signal_facts.h"
#include "reader/time_forms.h"
#include "record/codec.h"
#include "record/float_text.h"
#include "settings/settings.h"
#include "status_output.h"
#include "summary/summary_index.h"
#include "text/debug_text.h"
#include "trend/interval_table.h"
#include "trend/read_trend.h"
#include "version.h"

namespace tidemark::scan {
namespace {

constexpr const char* kTarget = "tidescan";

/// 1 when records of a file the recorder finished during the run were left
/// out (said at Warn), else 0.
int exit_status(const reader::RecordWindow& window) { return window.records().left_out() ? 1 : 0; }

/// Prints one record; false once the reader of standard output has gone.
using Print = std::function<bool(const Record&)>;

struct Times {
  std::optional<double> since;
  std::optional<double> until;
  std::optional<double> at;
};

void log_start(const Args& args) {
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidescan v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));
  if (!args.key.empty() || args.whole_window || args.at || args.local || args.csv || args.signals || args.last_change ||
      args.status) {
    LOG_INFO(kTarget, "options: {}", debug_string_extra(args));
  }
  if (args.format != "text" && args.format != "json") {
    LOG_WARN(kTarget,
             "--format {} does not change the output: it is JSON lines whatever the "
             "word; --csv writes CSV",
             debug_quote(args.format));
  }
}

/// The times of the command line; nothing when one is refused.
std::optional<Times> parse_times(const Args& args) {
  const reader::TimeForms forms{reader::wall_clock_now(), args.local};
  Times times;
  if (!reader::parse_time_option("--since", args.since, times.since, forms, kTarget) ||
      !reader::parse_time_option("--until", args.until, times.until, forms, kTarget) ||
      !reader::parse_time_option("--at", args.at, times.at, forms, kTarget)) {
    return std::nullopt;
  }
  if (times.since && times.until && !(*times.since < *times.until)) {
    LOG_WARN(kTarget,
             "the interval is empty: --since {} is not before --until {}, so no record "
             "can be printed",
             debug_quote(*args.since), debug_quote(*args.until));
  }
  return times;
}

std::vector<std::string> select_files(const Args& args, reader::Selection selection) {
  if (!args.filename) reader::check_history_dir(history_dir(), kTarget);
  auto files = reader::find_interesting_files(reader::candidate_files(args.filename, history_dir(), kTarget), selection,
                                              kTarget);
  LOG_DEBUG(kTarget, "files after filter: {}", debug_list(files));
  return files;
}

/// The history index this run reads (none with --no-index or without a
/// place for it); nothing when --index-dir is refused (status 2).
std::optional<std::shared_ptr<trend::serve::SummaryIndex>> open_index(const Args& args) {
  trend::serve::ChosenIndex chosen = trend::serve::choose_index(args.index_dir, args.no_index, 0,
                                                                args.filename ? std::string() : history_dir(), kTarget);
  if (!chosen.refused.empty()) {
    LOG_ERROR(kTarget, "{}", chosen.refused);
    return std::nullopt;
  }
  return std::move(chosen.index);
}

/// --at: the last record of every signal at or before `at`, in key order; the exit status.
int print_state_at(const Args& args, double at, const Print& print) {
  const auto index = open_index(args);
  if (!index) return 2;
  reader::SelectionNotes notes;
  const auto files = select_files(args, {at, at, true, args.filename.has_value(), &notes});
  reader::StateAt state;
  if (auto file = reader::covering_file(files)) {
    // A finished file the index knows is read from the block that holds the instant.
    state = reader::state_at(*file, at, kTarget, trend::serve::at_start(*index, *file, at));
  }
  reader::warn_about_instant(state, notes, at, args.local, kTarget);
  reader::KeyFilter filter(args.key);
  for (const auto& [k, record] : state.last) {
    if ((args.key.empty() || filter.passes(record)) && !print(record)) return 0;
  }
  if (!state.file.empty()) filter.warn_unmatched(kTarget);
  return 0;
}

/// A number of a record as its JSON form, or empty for a CSV cell that is not finite.
std::string number_text(const RecordNum& n) {
  std::string s;
  append_json_num(s, n);
  return s == "null" ? std::string() : s;
}
std::string number_text(double d) { return number_text(RecordNum::Float(d)); }

/// --signals: one line per signal (JSON, or a CSV table); status 1 when the
/// history holds no signal.
int print_signals(const Args& args, const Times& times) {
  const auto index = open_index(args);
  if (!index) return 2;
  const reader::SignalsLookup lookup = trend::serve::signals_lookup(*index);
  reader::SelectionNotes notes;
  const auto files = select_files(args, {std::nullopt, times.until, true, args.filename.has_value(), &notes});
  reader::KeyFilter filter(args.key);
  const auto signals = reader::list_signals(files, filter, kTarget, lookup);
  std::string out;
  if (args.csv) {
    const std::string zone = args.local ? reader::local_zone_name() : "UTC";
    out = "key,kind," + csv_text_cell("first (" + zone + ")") + ',' + csv_text_cell("last (" + zone + ")") +
          ",value,min,max,mean,first_t,last_t\r\n";
  }
  for (const auto& [name, f] : signals) {
    const auto* range = std::get_if<RangeRecord>(&f.newest);
    const auto* value = std::get_if<ValueRecord>(&f.newest);
    if (args.csv) {
      out += csv_text_cell(name) + (f.range ? ",range," : ",value,") + reader::sheet_time(f.first_t, args.local) + ',' +
             reader::sheet_time(f.last_t, args.local) + ',';
      if (value) out += number_text(value->v) + ",,,";
      if (range) out += ',' + number_text(range->min) + ',' + number_text(range->max) + ',' + number_text(range->avg);
      out += ',' + number_text(f.first_t) + ',' + number_text(f.last_t) + "\r\n";
    } else {
      out += "{\"k\":";
      append_json_string(out, name);
      out += f.range ? ",\"kind\":\"range\"" : ",\"kind\":\"value\"";
      out += ",\"first_t\":";
      append_json_f64(out, f.first_t);
      out += ",\"last_t\":";
      append_json_f64(out, f.last_t);
      if (value) {
        out += ",\"v\":";
        append_json_num(out, value->v);
      }
      if (range) {
        out += ",\"min\":";
        append_json_num(out, range->min);
        out += ",\"max\":";
        append_json_num(out, range->max);
        out += ",\"avg\":";
        append_json_f64(out, range->avg);
      }
      out += "}\n";
    }
  }
  if (!print_text(out)) return 0;
  if (!args.key.empty()) filter.warn_unmatched(kTarget);
  if (signals.empty()) {
    LOG_WARN(kTarget, "no signal to list: {}", files.empty() ? "no history file holds a record" : "none matches --key");
    return 1;
  }
  return 0;
}

/// --last-change: each signal's newest change, printed as the record.
int print_last_changes(const Args& args, const Times& times, const Print& print) {
  const auto index = open_index(args);
  if (!index) return 2;
  const reader::SignalsLookup lookup = trend::serve::signals_lookup(*index);
  reader::SelectionNotes notes;
  const auto files = select_files(args, {std::nullopt, times.until, true, args.filename.has_value(), &notes});
  reader::KeyFilter filter(args.key);
  const reader::LastChanges changes = reader::last_changes(files, times.since, times.until, filter, kTarget, lookup);
  LOG_DEBUG(kTarget, "last changes: {} signals from {} of {} files ({} of them read, the rest from the index)",
            changes.found.size(), changes.files_read, files.size(), changes.files_decoded);
  for (const auto& [name, record] : changes.found) {
    if (!print(record)) return 0;
  }
  if (!args.key.empty()) filter.warn_unmatched(kTarget);
  return 0;
}

/// The records of the window [since, until), or of every file; the exit status.
int print_window(const Args& args, const Times& times, const Print& print) {
  reader::SelectionNotes notes;
  auto files = select_files(args, {times.since, times.until, args.whole_window, args.filename.has_value(), &notes});
  if (!args.whole_window) reader::warn_left_out(notes, times.since, args.local, kTarget);
  const bool none = files.empty();
  if (none &&
      (times.since || times.until || !args.key.empty() || !notes.probed.empty() || !notes.no_first_record.empty())) {
    reader::warn_nothing_selected(notes, times.since, times.until, args.local, kTarget);
  }

  reader::ManyRecordReader records(std::move(files), args.whole_window, kTarget);
  if (times.since) {
    // Files the index knows are read from the block that holds --since, not from their start.
    const auto index = open_index(args);
    if (!index) return 2;
    records.start_at(*times.since, trend::serve::block_starts(*index, *times.since, times.until));
    // The files after it, as far as --until reaches, decoded side by side.
    if (times.until) records.read_blockwise(trend::serve::blockwise_ends(*index, *times.until));
  }
  reader::RecordWindow window(std::move(records), times.since, times.until);
  // A reader of the output that went away (`tidescan | head`) ends the run
  // quietly: nothing more is read, and its status is 0.
  if (args.key.empty()) {
    while (const std::optional<Record> record = window.next()) {
      if (!print(*record)) return 0;
    }
    return exit_status(window);
  }
  reader::KeyFilter filter(args.key);
  window.on_early([&](const Record& r) { filter.note(r); });
  while (const std::optional<Record> record = window.next()) {
    filter.note(*record);
    if (filter.passes(*record) && !print(*record)) return 0;
  }
  // With no file read, the Warn above says why; the patterns are not to blame.
  if (!none) filter.warn_unmatched(kTarget);
  return exit_status(window);
}

/// --status: the lines (or JSON object) of status_output.h; 0 when recording, else 1.
int print_status(const Args& args) {
  const double now = reader::wall_clock_now();
  const reader::HistoryStatus status = reader::history_status(history_dir(), now);
  const auto problem = reader::status_problem(status, now, args.stale.value_or(reader::kStaleSeconds));
  print_text(args.json ? status_json(status, now, problem) : status_text(status, now, args.local, problem));
  if (problem) LOG_DEBUG(kTarget, "not recording: {}", *problem);
  return problem ? 1 : 0;
}

/// The most intervals --every prints: a day of seconds, and room to spare.
constexpr size_t kMaxIntervals = 200'000;

/// --every: one row per interval over [since, until), one column per
/// signal; CSV, or one JSON object per interval.
int print_every(const Args& args, const Times& times) {
  const double every = *reader::parse_interval(*args.every);  // checked by the parser
  const double until = times.until.value_or(reader::wall_clock_now());
  const std::vector<double> edges = reader::interval_edges(*times.since, until, every, args.local, kMaxIntervals);
  if (edges.empty()) {
    if (*times.since < until) {
      LOG_ERROR(kTarget,
                "--every {} from --since to --until makes more than {} rows: choose a longer "
                "interval or a shorter window",
                *args.every, kMaxIntervals);
      return 2;
    }
    return 0;  // an empty window, said at Warn already
  }
  const std::optional<double> width = trend::cell_width_for(edges, every);
  if (!width) {
    LOG_ERROR(kTarget,
              "--every {}: the local zone's changes of offset do not fall on whole intervals; "
              "leave out --local",
              *args.every);
    return 2;
  }
  trend::TrendOptions options;
  options.since = edges.front();
  options.until = edges.back();
  options.cell_width = width;
  options.cell_origin = edges.front();
  reader::SelectionNotes notes;
  const auto files = select_files(args, {options.since, options.until, true, args.filename.has_value(), &notes});
  const trend::TrendResult read = trend::read_trend(files, options, args.key);
  const trend::IntervalTable table = trend::interval_table(read.trend, edges, *trend::parse_interval_stat(args.stat));
  std::string out;
  if (args.csv) {
    out = csv_header_cells(args.local);
    for (const auto& name : table.names) out += ',' + csv_text_cell(name);
    out += "\r\n";
  }
  for (size_t i = 0; i < table.starts.size(); ++i) {
    if (args.csv) {
      out += csv_time_cells(table.starts[i], args.local);
      for (const auto& v : table.values[i]) out += ',' + (v ? number_text(*v) : std::string());
      out += "\r\n";
    } else {
      out += "{\"t\":";
      append_json_f64(out, table.starts[i]);
      out += ",\"v\":{";
      for (size_t j = 0; j < table.names.size(); ++j) {
        if (j > 0) out += ',';
        append_json_string(out, table.names[j]);
        out += ':';
        if (table.values[i][j]) {
          append_json_f64(out, *table.values[i][j]);
        } else {
          out += "null";
        }
      }
      out += "}}\n";
    }
    if (out.size() >= (1 << 16)) {
      if (!print_text(out)) return 0;
      out.clear();
    }
  }
  if (!print_text(out)) return 0;
  for (const auto& pattern : read.unmatched_keys) {
    LOG_WARN(kTarget, "--key {} matched no signal in the files read", debug_quote(pattern));
  }
  return read.left_out ? 1 : 0;
}

int run(const Args& args) {
  log::log_init(args.log_level, qelbox_root() + "/log/tidescan.log", "debug", log::LogFileRule::kOptional);
  log_start(args);
  const std::optional<Times> times = parse_times(args);
  if (!times) return 2;

  if (args.status) return print_status(args);
  if (args.every) return print_every(args, *times);
  if (args.signals) return print_signals(args, *times);

  std::optional<RecordPrinter> json;
  std::optional<CsvPrinter> csv;
  Print print;
  if (args.csv) {
    print = [&](const Record& r) { return csv->print(r); };
    csv.emplace(args.local);
    if (csv->closed()) return 0;
  } else {
    print = [&](const Record& r) { return json->print(r); };
    json.emplace();
  }
  if (times->at) {
    return print_state_at(args, *times->at, print);
  }
  if (args.last_change) return print_last_changes(args, *times, print);
  return print_window(args, *times, print);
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
