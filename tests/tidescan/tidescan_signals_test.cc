// The questions about signals that need no scan of the history: --signals
// (what is there, of what kind, since when, its newest value) and
// --last-change (when did each signal last change), over three files as
// the recorder writes them: each opens and closes with a forced snapshot of
// every signal. Each answer is checked against the records themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double kT0 = 1777629600;  // 2026-05-01T10:00:00Z

Record value(double t, int32_t v, const std::string& k, bool forced) {
  Record r = value_at(kT0 + t, v, k);
  if (forced) std::get<ValueRecord>(r).reason = ValueReason::Forced;
  return r;
}

Record range(double t, double lo, double hi, bool forced) {
  Record r = range_at(kT0 + t, lo, hi, "IORSH_AI_1", kT0 + t - 1);
  if (forced) std::get<RangeRecord>(r).reason = RangeReason::Forced;
  return r;
}

const std::vector<std::string> kKeys = {"IORSH_AI_1", "MEMSH_Rare", "MEMSH_Often"};

/// A file from `from` to `to`: the opening snapshot, `changes`, the closing
/// snapshot with the values as they then are, the footer.
std::vector<Record> file(double from, double to, std::vector<Record> changes, int rare, int often, double ai) {
  std::vector<Record> r = {header_at(kT0 + from, kKeys), range(from, ai, ai, true),
                           value(from, rare, "MEMSH_Rare", true), value(from, often, "MEMSH_Often", true)};
  r.insert(r.end(), changes.begin(), changes.end());
  for (const Record& c : changes) {
    if (const auto* v = std::get_if<ValueRecord>(&c)) (v->k == "MEMSH_Rare" ? rare : often) = v->v.as_int();
    if (const auto* g = std::get_if<RangeRecord>(&c)) ai = g->avg;
  }
  r.push_back(range(to, ai, ai, true));
  r.push_back(value(to, rare, "MEMSH_Rare", true));
  r.push_back(value(to, often, "MEMSH_Often", true));
  r.push_back(footer_at(kT0 + to));
  return r;
}

struct Files {
  std::vector<std::vector<Record>> records;
  explicit Files(const std::string& dir) {
    // MEMSH_Rare changes only in the first file, IORSH_AI_1 in the second,
    // MEMSH_Often in every one.
    records.push_back(file(0, 100, {value(10, 7, "MEMSH_Rare", false), value(20, 1, "MEMSH_Often", false)}, 0, 0, 1));
    records.push_back(file(100, 200, {range(150, 2, 4, false), value(160, 2, "MEMSH_Often", false)}, 7, 1, 1));
    records.push_back(file(200, 300, {value(250, 3, "MEMSH_Often", false)}, 7, 2, 3));
    std::filesystem::create_directories(dir);
    const char* names[] = {"signals.20260501120000.msgpack.xz", "signals.20260501120140.msgpack.xz",
                           "signals.20260501120320.msgpack.xz"};
    for (size_t i = 0; i < records.size(); ++i) write_history_file(dir + "/" + names[i], records[i]);
  }
};

TEST(TidescanSignals, LastChangeReadsBackOnlyAsFarAsNeeded) {
  QelboxRoot root;
  const Files f(root.history_dir());
  const struct {
    std::vector<std::string> args;
    std::vector<Record> want;  // in key order
    std::string files_read;
  } cases[] = {
      {{}, {f.records[1][4], f.records[2][4], f.records[0][4]}, "3 of 3"},
      {{"--key", "MEMSH_Often"}, {f.records[2][4]}, "1 of 3"},
      {{"--key", "IORSH_*"}, {f.records[1][4]}, "2 of 3"},
      // Before --until: the newest file's change is after it.
      {{"--until", "2026-05-01T10:04:00Z"}, {f.records[1][4], f.records[1][5], f.records[0][4]}, "3 of 3"},
      // The range that ends at --until is not before it: IORSH_AI_1 never changed before.
      {{"--until", "2026-05-01T10:02:30Z"}, {f.records[0][5], f.records[0][4]}, "2 of 2"},
      // Not before --since: the rare signal's change is older; the file that
      // holds --since is the last one read.
      {{"--since", "2026-05-01T10:01:00Z"}, {f.records[1][4], f.records[2][4]}, "3 of 3"},
      {{"--since", "2026-05-01T10:01:50Z"}, {f.records[1][4], f.records[2][4]}, "2 of 3"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--last-change", "--log-level", "debug"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(root.command("tidescan", args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json_lines(c.want)) << (c.args.empty() ? "" : c.args[1]);
    EXPECT_TRUE(contains(r.err, "from " + c.files_read + " files")) << r.err;
  }
  const auto csv = run(root.command("tidescan", {"--last-change", "--csv", "--key", "MEMSH_Rare"}));
  EXPECT_EQ(lines(csv.out).size(), 2u) << csv.out;
  EXPECT_TRUE(contains(csv.out, ",MEMSH_Rare,value_integer,7,,,,change")) << csv.out;
}

TEST(TidescanSignals, SignalsGivesKindsTimesAndNewestValues) {
  QelboxRoot root;
  const Files f(root.history_dir());
  const auto r = run(root.command("tidescan", {"--signals"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string t0 = std::to_string(static_cast<long long>(kT0));
  const std::string t300 = std::to_string(static_cast<long long>(kT0 + 300));
  EXPECT_EQ(r.out, "{\"k\":\"IORSH_AI_1\",\"kind\":\"range\",\"first_t\":" + t0 + ".0,\"last_t\":" + t300 +
                       ".0,\"min\":3.0,\"max\":3.0,\"avg\":3.0}\n"
                       "{\"k\":\"MEMSH_Often\",\"kind\":\"value\",\"first_t\":" +
                       t0 + ".0,\"last_t\":" + t300 +
                       ".0,\"v\":3}\n"
                       "{\"k\":\"MEMSH_Rare\",\"kind\":\"value\",\"first_t\":" +
                       t0 + ".0,\"last_t\":" + t300 + ".0,\"v\":7}\n");
  const auto csv = run(root.command("tidescan", {"--signals", "--csv", "--key", "IORSH_*"}));
  EXPECT_EQ(csv.out,
            "key,kind,first (UTC),last (UTC),value,min,max,mean,first_t,last_t\r\n"
            "IORSH_AI_1,range,2026-05-01 10:00:00.000,2026-05-01 10:05:00.000,,3.0,3.0,3.0," +
                t0 + ".0," + t300 + ".0\r\n");
  // No history: nothing to list, status 1.
  QelboxRoot empty;
  const auto none = run(empty.command("tidescan", {"--signals"}));
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_TRUE(contains(none.err, "no signal to list")) << none.err;
}

// --at inside a stall of the recorder (a stretch with no record, after
// which every range starts anew) prints the state before it and says so;
// an instant where a range still runs is no stall.
TEST(TidescanSignals, AtInsideAStallSaysSo) {
  QelboxRoot root;
  std::vector<Record> records = {header_at(kT0, kKeys), value(0, 1, "MEMSH_Rare", true),
                                 value(0, 1, "MEMSH_Often", true)};
  for (int i = 1; i <= 20; ++i) records.push_back(range(i * 0.5, 1, 2, false));  // to 10 s
  records.push_back(value(30.2, 2, "MEMSH_Often", false));                       // after 20 s of nothing
  for (int i = 1; i <= 4; ++i) records.push_back(range(30 + i * 0.5, 1, 2, false));
  records.push_back(footer_at(kT0 + 40));
  for (auto& r : records) {
    if (auto* g = std::get_if<RangeRecord>(&r)) g->t_prev = g->t - 0.5;  // ranges that tile the time
  }
  std::filesystem::create_directories(root.history_dir());
  write_history_file(root.history_dir() + "/signals.20260501120000.msgpack.xz", records);
  const auto at = [&](const char* when) { return run(root.command("tidescan", {"--at", when})); };

  const auto stalled = at("2026-05-01T10:00:20Z");
  EXPECT_EQ(stalled.status, 0) << stalled.err;
  EXPECT_EQ(stalled.out, json_lines({records[22], records[2], records[1]}));
  EXPECT_TRUE(contains(stalled.err, "lies in a stall of the recorder in")) << stalled.err;
  EXPECT_TRUE(contains(stalled.err, "no signal was sampled from 2026-05-01T10:00:10.000Z to 2026-05-01T10:00:30.000Z"))
      << stalled.err;
  for (const char* when : {"2026-05-01T10:00:09.8Z", "2026-05-01T10:00:31Z"}) {
    const auto running = at(when);
    EXPECT_FALSE(contains(running.err, "stall")) << when << running.err;
  }
}

}  // namespace
}  // namespace tidemark::testing
