// The reader's opt-in options end to end: --key narrows the output to
// matching signals, --whole-window also reads the file the window starts
// in and the file being written. Without them nothing changes.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double k1000 = 1714557600.0;  // 2024-05-01T10:00:00 UTC
double at(double minutes) { return k1000 + 60 * minutes; }

const std::vector<std::string> kSignals = {"IORSH_AI_01", "IORSH_AI_02",       "IORSH_AI_10",
                                           "IORSH_DI_1",  "MEMSH_G_Operation", "iorsh_ai_01"};

std::vector<Record> mixed_file() {
  std::vector<Record> r = {header_at(at(0), kSignals)};
  for (int i = 0; i < 3; ++i) {
    for (const auto& k : kSignals) {
      r.push_back(k.find("AI") != std::string::npos || k.find("ai") != std::string::npos
                      ? range_at(at(i + 1), i, i + 1, k)
                      : value_at(at(i + 1), i, k));
    }
  }
  r.push_back(footer_at(at(5)));
  return r;
}

std::vector<Record> only(const std::vector<Record>& records, const std::vector<std::string>& keys) {
  std::vector<Record> out;
  for (const auto& r : records) {
    const std::string* k = nullptr;
    if (const auto* g = std::get_if<RangeRecord>(&r)) k = &g->k;
    if (const auto* v = std::get_if<ValueRecord>(&r)) k = &v->k;
    if (k && std::find(keys.begin(), keys.end(), *k) != keys.end()) out.push_back(r);
  }
  return out;
}

TEST(TidescanFilter, KeyPatterns) {
  QelboxRoot root;
  const auto records = mixed_file();
  write_history_file(root / "a.msgpack.xz", records);
  const struct {
    std::vector<std::string> patterns;
    std::vector<std::string> shown;
    std::vector<std::string> unmatched;
  } cases[] = {
      {{"IORSH_AI_01"}, {"IORSH_AI_01"}, {}},  // exact, case-sensitive
      {{"IORSH_AI_*"}, {"IORSH_AI_01", "IORSH_AI_02", "IORSH_AI_10"}, {}},
      {{"*"}, kSignals, {}},
      {{"IORSH_AI_0?"}, {"IORSH_AI_01", "IORSH_AI_02"}, {}},
      {{"IORSH_AI_[01]?"}, {"IORSH_AI_01", "IORSH_AI_02", "IORSH_AI_10"}, {}},
      {{"IORSH_AI_0[!1]"}, {"IORSH_AI_02"}, {}},
      {{"IORSH_AI"}, {}, {"IORSH_AI"}},  // the whole name must match
      {{"MEMSH_*", "IORSH_DI_1", "NOPE*"}, {"IORSH_DI_1", "MEMSH_G_Operation"}, {"NOPE*"}},
      {{"x", "y"}, {}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"a.msgpack.xz", "--log-level", "warn"};
    std::string label;
    for (const auto& p : c.patterns) {
      args.insert(args.end(), {"--key", p});
      label += p + " ";
    }
    const auto r = run(root.command("tidescan", args));
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, json_lines(only(records, c.shown))) << label;
    EXPECT_EQ(count(r.err, "[WARN]"), c.unmatched.size()) << label << r.err;
    for (const auto& p : c.unmatched) {
      EXPECT_TRUE(contains(r.err, "--key \"" + p + "\" matches no signal in the files read")) << label << r.err;
    }
  }
  // Without --key: every record, headers and footers included, byte for byte.
  const auto r = run(root.command("tidescan", {"a.msgpack.xz", "--log-level", "warn"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(records));
  EXPECT_EQ(r.err, "");
}

/// A directory of two finished files (10:00 and 11:00) and a recording in
/// progress started at 12:00: its work file, whose last record is cut short,
/// and the first bytes of its xz stream.
struct LiveHistory {
  std::vector<Record> a, b, live;
  std::string live_work;
  explicit LiveHistory(const std::string& dir) {
    std::filesystem::create_directories(dir);
    a = {header_at(at(0)), value_at(at(10), 1), value_at(at(40), 2), footer_at(at(59))};
    b = {header_at(at(60)), value_at(at(80), 3), footer_at(at(119))};
    live = {header_at(at(120)), value_at(at(121), 4), value_at(at(122), 5)};
    write_history_file(dir + "/signals.20240501120000.msgpack.xz", a);
    write_history_file(dir + "/signals.20240501130000.msgpack.xz", b);
    const std::string bytes = msgpack_bytes(live) + msgpack_bytes({value_at(at(123), 6)}).substr(0, 9);
    live_work = dir + "/signals.20240501140000.msgpack_";
    write_file(live_work, bytes);
    write_file(dir + "/signals.20240501140000.msgpack.xz_", xz_compress(msgpack_bytes(live)).substr(0, 40));
  }
};

TEST(TidescanFilter, WholeWindowReadsTheFileTheWindowStartsInAndTheLiveFile) {
  QelboxRoot root;
  LiveHistory h(root.history_dir());
  const struct {
    std::vector<std::string> args;
    std::vector<Record> output;
  } cases[] = {
      // As before: a starts before since and is dropped; the live file shows nothing.
      {{"--since", "2024-05-01T10:30"}, h.b},
      {{"--since", "2024-05-01T10:30", "--whole-window"},
       {h.a[2], h.a[3], h.b[0], h.b[1], h.b[2], h.live[0], h.live[1], h.live[2]}},
      {{"--whole-window"}, {h.a[0], h.a[1], h.a[2], h.a[3], h.b[0], h.b[1], h.b[2], h.live[0], h.live[1], h.live[2]}},
      // Since after everything finished: only the live file.
      {{"--since", "2024-05-01T12:01", "--whole-window"}, {h.live[1], h.live[2]}},
      {{"--since", "2024-05-01T10:30", "--until", "2024-05-01T11:00", "--whole-window"}, {h.a[2], h.a[3]}},
      {{"--whole-window", "--key", "MEMSH_G_Operation", "--since", "2024-05-01T11:30"}, {h.live[1], h.live[2]}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const auto r = run(root.command("tidescan", c.args));
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, json_lines(c.output)) << label;
  }
  // A work file named on the command line is read as such.
  const auto r = run(root.command("tidescan", {"--whole-window", h.live_work}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(h.live));
  // And is not a history file without the option.
  const auto plain = run(root.command("tidescan", {h.live_work}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
}

}  // namespace
}  // namespace tidemark::testing
