// An operator's questions end to end, over a small history of three files
// (A, a gap, B, C) around the start of daylight-saving time in Berlin:
// times as operators write them, the Warns that replace a silent empty
// answer, the state at an instant (--at) against a brute-force state from
// all records, and --csv read back with Python's csv module.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double kDay = 1774742400.0;  // 2026-03-29T00:00:00Z; Berlin skips 02:00-03:00 local (01:00Z)
double at(double minutes) { return kDay + 60 * minutes; }

const std::vector<std::string> kKeys = {"IORSH_AI_1", "IORSH_DI_1", "MEMSH_G_Operation", "IORSH_\"odd\",name"};

/// A file as the recorder writes one: header and a forced record of every
/// signal at `from`, then one signal changing each minute, footer at `to`.
/// The ranges of IORSH_AI_1 follow each other without a hole, as a running
/// recorder's do (a hole would be a stall).
std::vector<Record> file_between(double from, double to, int seed) {
  std::vector<Record> r = {header_at(at(from), kKeys)};
  for (const auto& k : kKeys) {
    r.push_back(k == "IORSH_AI_1" ? range_at(at(from), seed, seed + 0.5, k) : value_at(at(from), seed, k));
  }
  double range_end = at(from);
  for (int m = 1; from + m < to; ++m) {
    const std::string& k = kKeys[(m + seed) % kKeys.size()];
    if (k != "IORSH_AI_1") {
      r.push_back(value_at(at(from + m), seed * 100 + m, k));
      continue;
    }
    r.push_back(range_at(at(from + m), -m * 0.25, m * 1.5, k, range_end));
    range_end = at(from + m);
  }
  r.push_back(footer_at(at(to)));
  return r;
}

const std::vector<FileLayout> kLayout = {
    {"signals.20260329010000.msgpack.xz", 0, 40},    // A, then a gap of 20 minutes
    {"signals.20260329030000.msgpack.xz", 60, 110},  // B
    {"signals.20260329040000.msgpack.xz", 120, 150}  // C
};

/// Files A, B and C in `dir`.
struct ThreeFiles : History {
  explicit ThreeFiles(const std::string& dir) : History(dir, kLayout, file_between) {}
};

Command in_berlin(const QelboxRoot& root, std::vector<std::string> args) {
  Command c = root.command("tidescan", std::move(args));
  c.env.push_back({"TZ", "Europe/Berlin"});
  return c;
}

TEST(TidescanAnswers, EachTimeFormGivesWhatItsUtcEquivalentGives) {
  QelboxRoot root;
  ThreeFiles h(root.history_dir());
  const struct {
    std::vector<std::string> form;
    std::vector<std::string> utc;
  } cases[] = {
      {{"--since", "2026-03-29T01:10Z", "--until", "2026-03-29 01:20+00:00"},
       {"--since", "2026-03-29 01:10", "--until", "2026-03-29 01:20"}},
      {{"--since", "2026-03-29T02:10+01:00", "--until", "2026-03-29T03:20:00+0200"},
       {"--since", "2026-03-29 01:10", "--until", "2026-03-29 01:20"}},
      {{"--since", "2026-03-28T20:10-05:00", "--until", "2026-03-28 20:20-0500"},
       {"--since", "2026-03-29 01:10", "--until", "2026-03-29 01:20"}},
      // Local time: CET (+01:00) before the gap, CEST (+02:00) after it.
      {{"--local", "--since", "2026-03-29 03:10", "--until", "2026-03-29T03:20"},
       {"--since", "2026-03-29 01:10", "--until", "2026-03-29 01:20"}},
      {{"--local", "--since", "2026-03-29 01:10", "--until", "2026-03-29 01:59:59"},
       {"--since", "2026-03-29 00:10", "--until", "2026-03-29 00:59:59"}},
      {{"--local", "--since", "2026-03-29"}, {"--since", "2026-03-28 23:00"}},
      {{"--local", "--at", "2026-03-29 03:25"}, {"--at", "2026-03-29 01:25"}},
      {{"--at", "2026-03-29T03:25:30+02:00"}, {"--at", "2026-03-29 01:25:30"}},
  };
  for (const auto& c : cases) {
    // The whole window: each window starts inside a file.
    auto form_args = c.form;
    auto utc_args = c.utc;
    form_args.push_back("--whole-window");
    utc_args.push_back("--whole-window");
    const auto form = run(in_berlin(root, form_args));
    const auto utc = run(in_berlin(root, utc_args));
    EXPECT_EQ(form.status, 0) << c.form[1] << form.err;
    EXPECT_EQ(utc.status, 0) << c.utc[1] << utc.err;
    EXPECT_FALSE(utc.out.empty()) << c.utc[1];
    EXPECT_EQ(form.out, utc.out) << c.form[1] << " " << c.form[2];
  }
}

TEST(TidescanAnswers, RefusedTimesEndWithStatusTwoAndListTheForms) {
  QelboxRoot root;
  ThreeFiles h(root.history_dir());
  const struct {
    std::vector<std::string> args;
    std::string error;
    std::string zone_rule;
  } cases[] = {
      {{"--local", "--since", "2026-03-29 02:30"}, "daylight-saving gap", "without a zone is local time"},
      {{"--local", "--at", "2026-10-25 02:30"}, "daylight-saving overlap", "without a zone is local time"},
      {{"--until", "21:42:1"}, "failed to parse datetime '21:42:1T00:00'", "without a zone is UTC"},
      {{"--at", "-5 min"}, "failed to parse datetime '-5 min'", "without a zone is UTC"},
  };
  for (const auto& c : cases) {
    const auto r = run(in_berlin(root, c.args));
    EXPECT_EQ(r.status, 2) << c.error << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "[ERROR]")) << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    EXPECT_TRUE(contains(r.err, "now; -90s, -10m, -2h, -1d")) << r.err;
    EXPECT_TRUE(contains(r.err, c.zone_rule)) << r.err;
    // The hint names the option and quotes the text as typed.
    EXPECT_TRUE(contains(r.err, c.args[c.args.size() - 2] + " \"" + c.args.back() + "\" is no time")) << r.err;
  }
  // --at answers one instant: no window beside it.
  EXPECT_EQ(run(root.command("tidescan", {"--at", "now", "--since", "-1h"})).status, 2);
}

TEST(TidescanAnswers, RelativeTimesCountBackFromNow) {
  QelboxRoot root;
  const double now = static_cast<double>(std::time(nullptr));
  // Records every 10 minutes, 5 minutes off each hour mark, so that the few
  // seconds between the two runs move no boundary across a record.
  std::vector<Record> records = {header_at(now - 3 * 3600 - 300)};
  for (int i = 0; i < 18; ++i) records.push_back(value_at(now - 3 * 3600 + 300 + 600 * i, i));
  write_history_file(root / "recent.msgpack.xz", records);
  const struct {
    const char* form;
    double back;
  } cases[] = {{"-2h", 7200}, {"-90m", 5400}, {"-3600s", 3600}, {"-1d", 86400}, {"now", 0}};
  for (const auto& c : cases) {
    const auto form = run(root.command("tidescan", {"recent.msgpack.xz", "--whole-window", "--since", c.form}));
    const std::time_t then = static_cast<std::time_t>(now - c.back);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&then));
    const auto plain = run(root.command("tidescan", {"recent.msgpack.xz", "--whole-window", "--since", text}));
    EXPECT_EQ(form.status, 0) << c.form << form.err;
    EXPECT_EQ(form.out, plain.out) << c.form << " against " << text;
  }
}

TEST(TidescanAnswers, NoSilentEmptyAnswer) {
  QelboxRoot root;
  ThreeFiles h(root.history_dir());
  const std::string b = "\"" + h.paths[1] + "\"";
  const std::string c = "\"" + h.paths[2] + "\"";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> warns;  // each one Warn line, in this order
  } cases[] = {
      // The window starts inside B: B is left out, C is read.
      {{"--since", "2026-03-29 01:30", "--key", "MEMSH_G_Operation"},
       {"left out " + b +
        ", whose first record is at 2026-03-29T01:00:00.000Z, before --since: its "
        "records may reach into the window; add --whole-window to read it"}},
      {{"--since", "2026-03-29 01:30", "--whole-window"}, {}},
      {{"--since", "2026-03-29 02:00"}, {}},  // C starts there: B ended before the window
      {{"--local", "--since", "2026-03-29 03:30", "--key", "X*"},
       {"left out " + b + ", whose first record is at 2026-03-29T03:00:00.000+02:00",
        "--key \"X*\" matches no signal in the files read"}},
      // Nothing selected: the Warn says so, the key is not blamed.
      {{"--since", "2026-03-29 02:10", "--key", "IORSH_DI_1"},
       {"left out " + c,
        "no history file was selected for the window (from 2026-03-29T02:10:00.000Z until the end): "
        "the files looked at start from 2026-03-29T00:00:00.000Z to 2026-03-29T02:00:00.000Z"}},
      {{"--until", "2026-03-28 23:00"},
       {"no history file was selected for the window (from the start until 2026-03-28T23:00:00.000Z)"}},
      {{"--format", "csv", "--since", "2026-03-29 02:00"},
       {"--format \"csv\" does not change the output: it is JSON lines whatever the word; --csv writes CSV"}},
  };
  for (const auto& k : cases) {
    const auto r = run(in_berlin(root, k.args));
    const std::string label = k.args[1];
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(count(r.err, "[WARN]"), k.warns.size()) << label << r.err;
    size_t from = 0;
    for (const auto& w : k.warns) {
      const size_t found = r.err.find(w, from);
      EXPECT_NE(found, std::string::npos) << label << ": " << w << "\n" << r.err;
      from = found == std::string::npos ? from : found;
    }
  }
}

// A history directory that is not there, or that this account may not
// list, is named with the reason: never a silent empty answer.
TEST(TidescanAnswers, AHistoryThatCannotBeListedIsSaid) {
  QelboxRoot root;
  const auto missing = run(root.command("tidescan", {}));
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(contains(
      missing.err, "[WARN] the history directory \"" + root.history_dir() + "\" does not exist: is QELBOX_ROOT set"))
      << missing.err;
  const auto page = run(root.command("tidetrend", {"-o", root / "page.html"}));
  EXPECT_TRUE(contains(page.err, "does not exist: is QELBOX_ROOT set")) << page.err;
  const auto status = run(root.command("tidescan", {"--status"}));
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(contains(status.out, "\" does not exist: is QELBOX_ROOT set")) << status.out;

  // An account outside the group: the history (and here its root) it may not enter.
  if (::geteuid() != 0 || !exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  ThreeFiles h(root.history_dir());
  Command c = root.command("tidescan", {});
  c.argv.insert(c.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const auto denied = run(c);
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_EQ(denied.out, "");
  EXPECT_TRUE(
      contains(denied.err, "cannot list the history directory \"" + root.history_dir() +
                               "\": Permission denied; the history is readable by the members of the group qelbox"))
      << denied.err;
  c.argv.push_back("--status");
  const auto denied_status = run(c);
  EXPECT_EQ(denied_status.status, 1);
  EXPECT_TRUE(contains(denied_status.out, "status: cannot list the history directory")) << denied_status.out;
  EXPECT_TRUE(contains(denied_status.out, "readable by the members of the group qelbox")) << denied_status.out;
}

TEST(TidescanAnswers, JsonHistoryFilesAreNamedWhenNothingElseIsThere) {
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  write_file(root.history_dir() + "/signals.20260329010000.jsons.xz",
             xz_compress(json_lines({header_at(at(0)), footer_at(at(1))})));
  const auto r = run(root.command("tidescan", {"--log-level", "warn"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "1 JSON history files (….jsons.xz) were passed over")) << r.err;
}

TEST(TidescanAnswers, TheCutStreamOfAFileBeingWrittenIsNoWarning) {
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  ThreeFiles h(root / "whole");
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes += msgpack_bytes(h.files[1]);  // enough for more than one block
  const std::string xz = xz_compress(bytes);
  write_file(root.history_dir() + "/signals.20260329030000.msgpack.xz_", xz.substr(0, xz.size() / 2));
  const auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "[WARN]"), 0u) << r.err;
  EXPECT_TRUE(contains(r.err, "[DEBUG] (1) tidescan: \"" + root.history_dir() +
                                  "/signals.20260329030000.msgpack.xz_\" is being written: "))
      << r.err;
}

TEST(TidescanAnswers, AtGivesTheStateThatAllRecordsGive) {
  QelboxRoot root;
  ThreeFiles h(root.history_dir());
  const struct {
    double minute;
    std::string warn;  // empty: none
  } cases[] = {
      {-60, "lies before the history: its first file starts at 2026-03-29T00:00:00.000Z"},
      {0, ""},  // A's forced snapshot
      {20.5, ""},
      {39.99, ""},
      {40, ""},  // A's footer
      {50, "lies after the end of \"" + h.paths[0] + "\", which was closed at 2026-03-29T00:40:00.000Z"},
      {60, ""},
      {85.25, ""},
      {109.5, ""},
      {119.999, "lies after the end of \"" + h.paths[1] + "\", which was closed at 2026-03-29T01:50:00.000Z"},
      {150, ""},
      {24 * 60, "lies after the end of \"" + h.paths[2] + "\""},
  };
  for (const auto& c : cases) {
    const std::time_t whole = static_cast<std::time_t>(at(c.minute));
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&whole));
    const std::string when = std::string(text) + "Z";
    // Fractions of a second are not a time form: go between whole seconds.
    const double t = static_cast<double>(whole);
    const auto r = run(root.command("tidescan", {"--at", when}));
    EXPECT_EQ(r.status, 0) << when << r.err;
    EXPECT_EQ(r.out, json_lines(brute_force_state(h.all(), t))) << when;
    EXPECT_EQ(count(r.err, "[WARN]"), c.warn.empty() ? 0u : 1u) << when << r.err;
    if (!c.warn.empty()) {
      EXPECT_TRUE(contains(r.err, c.warn)) << when << r.err;
    }

    const auto keyed = run(root.command("tidescan", {"--at", when, "--key", "IORSH_*"}));
    EXPECT_EQ(keyed.out, json_lines(brute_force_state(h.all(), t, "IORSH_"))) << when;
  }
}

// The file being written ends at its newest record, which is the state now;
// an instant later than it by more than the recorder is ever quiet is
// answered with a Warn that gives the age.
TEST(TidescanAnswers, AtLongAfterTheNewestRecordOfTheFileBeingWrittenIsSaid) {
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  const auto records = file_between(60, 110, 2);
  const std::vector<Record> written(records.begin(), records.end() - 1);  // no footer yet
  write_file(root.history_dir() + "/signals.20260329030000.msgpack_", msgpack_bytes(written));
  const double newest = get_t(written.back());
  for (const double after : {5.0, 26.125}) {
    const auto whole = static_cast<std::time_t>(newest + after);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&whole));
    const auto r = run(root.command("tidescan", {"--at", std::string(text) + "Z"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json_lines(brute_force_state(written, newest)));
    const double age = static_cast<double>(whole) - newest;
    EXPECT_EQ(count(r.err, "[WARN]"), age > 15 ? 1u : 0u) << r.err;
    if (age > 15) {
      EXPECT_TRUE(contains(r.err, fmt::format("is {:.1f} s before it: is the recorder running?", age))) << r.err;
    }
  }
}

TEST(TidescanAnswers, CsvReadsBackAsTheJsonLines) {
  QelboxRoot root;
  ThreeFiles h(root.history_dir());
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--key", "IORSH_*"}, {"--at", "2026-03-29 01:25Z"}}) {
    for (const bool local : {false, true}) {
      std::vector<std::string> json_args = extra;
      std::vector<std::string> csv_args = extra;
      csv_args.push_back("--csv");
      if (local) csv_args.push_back("--local");
      const auto json = run(in_berlin(root, json_args));
      const auto csv = run(in_berlin(root, csv_args));
      ASSERT_EQ(csv.status, 0) << csv.err;
      write_file(root / "out.csv", csv.out);
      write_file(root / "out.jsonl", json.out);
      const auto check = run(command_of({"/usr/bin/python3", TIDESCAN_CSV_CHECK, root / "out.csv", root / "out.jsonl",
                                         local ? "local:Europe/Berlin" : "utc"}));
      EXPECT_EQ(check.status, 0) << check.err << csv.out.substr(0, 400);
    }
  }
  // One hand-checked row, quoting included.
  const auto r = run(root.command("tidescan", {"--csv", "--at", "2026-03-29T00:00Z", "--key", "IORSH_\"*"}));
  EXPECT_EQ(r.out,
            "time (UTC),key,type,value,min,max,mean,reason,t\r\n"
            "2026-03-29 00:00:00.000,\"IORSH_\"\"odd\"\",name\",value_integer,1,,,,change,1774742400.0\r\n");
  const auto range = run(root.command("tidescan", {"--csv", "--at", "2026-03-29T00:00Z", "--key", "IORSH_AI_1"}));
  EXPECT_EQ(range.out,
            "time (UTC),key,type,value,min,max,mean,reason,t\r\n"
            "2026-03-29 00:00:00.000,IORSH_AI_1,range_float,,1.0,1.5,1.25,timeout,1774742400.0\r\n");
  // Local time: the zone in the header; its offset tells apart the hour
  // that the fall-back of 2026-10-25 shows twice (02:30 CEST, then 02:30 CET).
  QelboxRoot autumn;
  std::filesystem::create_directories(autumn.history_dir());
  const double half_past_two_cest = 1792888200;  // 2026-10-25T00:30:00Z
  write_history_file(autumn.history_dir() + "/signals.20261025023000.msgpack.xz",
                     {header_at(half_past_two_cest), value_at(half_past_two_cest, 1),
                      value_at(half_past_two_cest + 3600.25, 2), footer_at(half_past_two_cest + 3601)});
  const auto twice = run(in_berlin(autumn, {"--csv", "--local"}));
  EXPECT_EQ(twice.out,
            "time (Europe/Berlin),utc_offset,key,type,value,min,max,mean,reason,t\r\n"
            "2026-10-25 02:30:00.000,+02:00,MEMSH_G_Operation,value_integer,1,,,,change,1792888200.0\r\n"
            "2026-10-25 02:30:00.250,+01:00,MEMSH_G_Operation,value_integer,2,,,,change,1792891800.25\r\n")
      << twice.err;
}

}  // namespace
}  // namespace tidemark::testing
