// The reader over history files that the real recorder wrote beside the
// simulator.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <thread>

#include "support/history.h"
#include "support/process.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

TEST(TidescanRecorder, OutputIsTheJsonFormOfTheRecordedRecords) {
  QelboxRoot root("AI_1=D\nAI_2=D\nDI_1=B\nDI_2=W\n", "G_Operation=W\nM_F_Speed=D\n");
  Process sim(root.command("tidesim", {"run", "--rate", "500", "--seed", "7"}));
  Process rec(root.command("tidemark"));
  // Two files: one rotation once the first holds some records, then a stop.
  auto work_bytes = [&] { return work_file_bytes(root.history_dir()); };
  ASSERT_TRUE(wait_until([&] { return work_bytes() > 3000 || !rec.running(); })) << rec.err();
  write_file(root / "rotate", "");
  const std::regex finished(R"(signals\..*\.msgpack\.xz)");
  auto finished_count = [&] {
    size_t n = 0;
    for (const auto& name : history_list(root.history_dir())) n += std::regex_match(name, finished);
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return (finished_count() == 1 && work_bytes() > 3000) || !rec.running(); }))
      << rec.err();
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  std::vector<std::string> files;
  for (const auto& name : history_list(root.history_dir())) files.push_back(root.history_dir() + "/" + name);
  ASSERT_EQ(files.size(), 2u);
  std::string all;
  for (const auto& f : files) {
    const std::vector<Record> records = decode_records(xz_decompress(read_file(f)));
    ASSERT_GT(records.size(), 3u) << f;
    EXPECT_EQ(msgpack_bytes(records), xz_decompress(read_file(f))) << f << ": every byte is a record";
    EXPECT_EQ(records.front().index(), 0u) << "a header first";
    EXPECT_EQ(records.back().index(), 3u) << "a footer last";
    const auto r = run(root.command("tidescan", {f}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), lines(json_lines(records))) << f;
    all += r.out;
  }
  // Without names: the history directory in start order.
  const auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all);
}

/// A POSIX TZ rule of a zone an hour east of UTC, on daylight-saving time
/// (two hours east) until `end`, when its clocks go back an hour.
std::string zone_ending_dst_at(std::time_t end) {
  const std::time_t local = end + 7200;  // the rule gives the end in daylight-saving time
  std::tm tm{};
  gmtime_r(&local, &tm);
  // Jn counts the days 1 to 365 and never February 29.
  const bool leap = (tm.tm_year % 4 == 0 && tm.tm_year % 100 != 0) || (tm.tm_year + 1900) % 400 == 0;
  const int day = tm.tm_yday + 1 - (leap && tm.tm_yday >= 59 ? 1 : 0);
  char rule[64];
  std::snprintf(rule, sizeof rule, "XST-1XDT,J1/0,J%d/%02d:%02d:%02d", day, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return rule;
}

// The recorder names its files by local time: when daylight saving ends
// while it runs, the files of the repeated hour get names that sort before
// the ones they follow. Every window across the change prints the records
// of the files in time order, each once.
TEST(TidescanRecorder, AFallBackWhileRecordingKeepsFilesInTimeOrder) {
  const std::time_t change = std::time(nullptr) + 12;
  const std::string tz = zone_ending_dst_at(change);
  QelboxRoot root("AI_1=D\nDI_1=B\n", "G_Operation=W\n");
  Command rec_cmd = root.command("tidemark");
  rec_cmd.env.push_back({"TZ", tz});
  Process sim(root.command("tidesim", {"run", "--rate", "500", "--seed", "3"}));
  Process rec(rec_cmd);
  // A file every 4 s, from before the change until well after it.
  while (std::time(nullptr) < change + 14 && rec.running()) {
    std::this_thread::sleep_for(4s);
    write_file(root / "rotate", "");
  }
  std::this_thread::sleep_for(1500ms);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait();

  // Every file's records, the files in the order of their first records.
  std::vector<std::vector<Record>> files = decoded_history_files(root.history_dir());
  ASSERT_GE(files.size(), 6u);
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return get_t(files[a][0]) < get_t(files[b][0]); });
  bool out_of_order = false;
  for (size_t i = 1; i < order.size(); ++i) out_of_order = out_of_order || order[i] < order[i - 1];
  ASSERT_TRUE(out_of_order) << "no file name sorts before an earlier file's: " << tz;
  std::vector<Record> all;
  for (size_t i : order) all.insert(all.end(), files[i].begin(), files[i].end());

  const auto iso = [](double t) {
    const auto whole = static_cast<std::time_t>(t);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&whole));
    return std::string(text) + "Z";
  };
  const auto c = static_cast<double>(change);
  for (const auto& [since, until] :
       {std::pair{c - 6, c + 6}, std::pair{c - 2, c + 10}, std::pair{c + 1, c + 3}, std::pair{c - 20, c + 30}}) {
    std::vector<Record> want;
    for (const auto& r : all) {
      if (get_t(r) >= since && get_t(r) < until) want.push_back(r);
    }
    const auto r = run(root.command("tidescan", {"--whole-window", "--since", iso(since), "--until", iso(until)}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(r.out, json_lines(want)) << iso(since) << " " << iso(until);
  }
  const auto every = run(root.command("tidescan", {}));
  EXPECT_EQ(every.out, json_lines(all));
}

/// The number after `"name":` in the JSON object `json`.
double json_number(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":");
  return at == std::string::npos ? -1 : std::stod(json.substr(at + name.size() + 3));
}

// --status while the recorder writes, while it is stopped (SIGSTOP: it
// holds the lock but records nothing), and once it has ended; its newest
// record is the work file's last whole record.
TEST(TidescanRecorder, StatusSaysWhetherARecorderIsRecording) {
  QelboxRoot root;
  Process sim(root.command("tidesim", {"run", "--rate", "500", "--seed", "5"}));
  Process rec(root.command("tidemark"));
  ASSERT_TRUE(wait_until([&] { return work_file_bytes(root.history_dir()) > 3000 || !rec.running(); })) << rec.err();
  const std::string pid = std::to_string(rec.pid());

  auto running = run(root.command("tidescan", {"--status"}));
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_NE(running.out.find("history directory: " + root.history_dir() + "\n"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("recorder: process " + pid + " (\"tidemark\") holds the directory\n"), std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("records a second: "), std::string::npos) << running.out;
  EXPECT_TRUE(running.out.ends_with("status: recording\n")) << running.out;

  rec.signal(SIGSTOP);
  std::this_thread::sleep_for(1500ms);
  std::string work;
  for (const auto& name : history_list(root.history_dir())) {
    if (name.ends_with(".msgpack_")) work = root.history_dir() + "/" + name;
  }
  const std::vector<Record> written = decode_records(read_file(work));
  ASSERT_FALSE(written.empty());
  const auto stopped = run(root.command("tidescan", {"--status", "--json", "--stale", "1"}));
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_NE(stopped.out.find("\"recording\":false"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("the recorder (process " + pid + ") is not recording"), std::string::npos) << stopped.out;
  EXPECT_EQ(json_number(stopped.out, "recorder_pid"), rec.pid());
  EXPECT_EQ(json_number(stopped.out, "newest_t"), get_t(written.back())) << stopped.out;
  EXPECT_EQ(json_number(stopped.out, "work_since"), get_t(written.front())) << stopped.out;
  EXPECT_GT(json_number(stopped.out, "records_per_s"), 0) << stopped.out;
  // The default allows a steady signal's 10 s between records.
  EXPECT_EQ(run(root.command("tidescan", {"--status"})).status, 0);

  rec.signal(SIGCONT);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  const auto ended = run(root.command("tidescan", {"--status"}));
  EXPECT_EQ(ended.status, 1) << ended.out;
  EXPECT_NE(ended.out.find("recorder: none holds the directory\n"), std::string::npos) << ended.out;
  EXPECT_TRUE(ended.out.ends_with("status: no recorder is running: none holds the history directory's lock\n"))
      << ended.out;
  EXPECT_NE(ended.out.find("last file finished: "), std::string::npos) << ended.out;

  // Usage: --status takes no window and no CSV; --json and --stale need it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--status", "--since", "-1h"},
                                                                                    {"--status", "--csv"},
                                                                                    {"--json"},
                                                                                    {"--stale", "3"},
                                                                                    {"--status", "--stale", "-1"}}) {
    EXPECT_EQ(run(root.command("tidescan", args)).status, 2) << args.back();
  }
}

}  // namespace
}  // namespace tidemark::testing
