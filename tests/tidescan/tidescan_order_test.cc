// Files in start order, whatever their names: a recorder in Europe/Berlin
// names its files by local time, so on 2026-10-25, when daylight-saving
// time ends at 01:00Z and the hour 02:00-03:00 local comes twice, a later
// file gets an earlier name. Every answer (windows, --at) is checked
// against the records themselves; a name far off its records and files
// that overlap in time are said at Warn and hide nothing.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double kDay = 1792886400.0;  // 2026-10-25T00:00:00Z
double at(double minutes) { return kDay + 60 * minutes; }

std::string utc(double minutes) {
  const auto whole = static_cast<std::time_t>(at(minutes));
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&whole));
  return text;
}

const std::vector<std::string> kKeys = {"IORSH_AI_1", "IORSH_Counter", "MEMSH_G_Operation"};

/// A file as the recorder writes one: header and a forced record of every
/// signal at `from`, then a record every 20 s, footer at `to`.
std::vector<Record> file_between(double from, double to, int seed) {
  std::vector<Record> r = {header_at(at(from), kKeys)};
  for (const auto& k : kKeys) {
    r.push_back(k == "IORSH_AI_1" ? range_at(at(from), seed, seed + 0.5, k) : value_at(at(from), seed, k));
  }
  int i = 0;
  double range_end = at(from);  // ranges follow each other without a hole (a hole would be a stall)
  for (double m = from + 1.0 / 3; m < to - 1e-9; m += 1.0 / 3, ++i) {
    const std::string& k = kKeys[static_cast<size_t>(i) % kKeys.size()];
    if (k != "IORSH_AI_1") {
      r.push_back(value_at(at(m), seed * 1000 + i, k));
      continue;
    }
    r.push_back(range_at(at(m), -i * 0.25, i * 1.5, k, range_end));
    range_end = at(m);
  }
  r.push_back(footer_at(at(to)));
  return r;
}

// As a Berlin recorder names them: 02:05 and 02:40 CEST (+02:00), then the
// same hour again in CET (+01:00): 02:10, and 02:40 a second time.
const std::vector<FileLayout> kFallBack = {
    {"signals.20261025020500.msgpack.xz", 5, 40},         // 00:05Z
    {"signals.20261025024000.msgpack.xz", 40, 70},        // 00:40Z
    {"signals.20261025021000.msgpack.xz", 70, 100},       // 01:10Z: sorts before the one above
    {"signals.20261025024000_001.msgpack.xz", 100, 125},  // 01:40Z
};

std::vector<Record> between(const std::vector<Record>& all, double since, double until) {
  std::vector<Record> out;
  for (const auto& r : all) {
    if (get_t(r) >= at(since) && get_t(r) < at(until)) out.push_back(r);
  }
  return out;
}

TEST(TidescanOrder, FilesOfTheRepeatedHourAreReadInTimeOrder) {
  QelboxRoot root;
  const History h(root.history_dir(), kFallBack, file_between);
  const std::vector<Record> all = h.all();
  const struct {
    double since, until;
    bool whole_window;
  } windows[] = {
      {50, 60, true},                      // inside the file with the later name
      {75, 95, true},                      // inside the file with the earlier name
      {80, 200, true},                     // from the middle of the repeated hour to the end
      {0, 200, true},   {40, 100, false},  // the files that start in the window
      {70, 110, false}, {100, 200, false},
  };
  for (const auto& w : windows) {
    std::vector<std::string> args = {"--since", utc(w.since), "--until", utc(w.until)};
    if (w.whole_window) args.push_back("--whole-window");
    const auto r = run(root.command("tidescan", args));
    const std::string what = utc(w.since) + " " + utc(w.until) + (w.whole_window ? " whole" : "");
    EXPECT_EQ(r.status, 0) << what << r.err;
    std::vector<Record> want;
    if (w.whole_window) {
      want = between(all, w.since, w.until);
    } else {
      for (size_t i = 0; i < h.files.size(); ++i) {
        if (kFallBack[i].from < w.since) continue;
        const auto part = between(h.files[i], w.since, w.until);
        want.insert(want.end(), part.begin(), part.end());
      }
    }
    EXPECT_FALSE(want.empty()) << what;
    EXPECT_EQ(r.out, json_lines(want)) << what;
    EXPECT_FALSE(contains(r.err, "[WARN]")) << what << r.err;
  }
  // Every file, in time order.
  const auto every = run(root.command("tidescan", {}));
  EXPECT_EQ(every.out, json_lines(all));

  for (const double minute : {6.0, 39.0, 55.0, 69.99, 70.0, 85.5, 101.0, 124.0}) {
    const auto r = run(root.command("tidescan", {"--at", utc(minute)}));
    const double t = static_cast<double>(static_cast<std::time_t>(at(minute)));
    EXPECT_EQ(r.out, json_lines(brute_force_state(all, t))) << utc(minute);
    EXPECT_FALSE(contains(r.err, "[WARN]")) << utc(minute) << r.err;
  }
}

// A name far off its records (a clock that was wrong once) places nothing:
// the file is read where its first record places it, with a Warn, and the
// file being written is still found.
TEST(TidescanOrder, AFarFutureNameHidesNoFile) {
  QelboxRoot root;
  const History h(root.history_dir(),
                  {{"signals.20261025000500.msgpack.xz", 5, 40}, {"signals.20261025004000.msgpack.xz", 40, 70}},
                  file_between);
  // A copy of the first file under a far-future name, and the file being
  // written, whose work file holds its first records.
  std::filesystem::copy_file(h.paths[0], root.history_dir() + "/signals.99991231235959.msgpack.xz");
  const auto live = file_between(70, 90, 9);
  write_file(root.history_dir() + "/signals.20261025011000.msgpack_", msgpack_bytes(live));

  const auto r = run(root.command("tidescan", {"--whole-window", "--since", utc(80)}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(between(live, 80, 1e9)));
  EXPECT_TRUE(contains(r.err, "signals.99991231235959.msgpack.xz\" says it was started at 99991231235959")) << r.err;

  // Read in full, the copy comes right after the file it copies, and the two
  // are said to overlap.
  const auto every = run(root.command("tidescan", {"--whole-window"}));
  std::vector<Record> want = h.files[0];
  want.insert(want.end(), h.files[0].begin(), h.files[0].end());
  want.insert(want.end(), h.files[1].begin(), h.files[1].end());
  want.insert(want.end(), live.begin(), live.end());
  EXPECT_EQ(every.out, json_lines(want));
  EXPECT_TRUE(contains(every.err, "the two files overlap in time")) << every.err;
}

}  // namespace
}  // namespace tidemark::testing
