#include "cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "logging/log.h"
#include "record/codec.h"
#include "support/process.h"
#include "test_log.h"
#include "text/debug_text.h"
#include "xz_writer.h"

namespace tidemark {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::xz_decompress;

// A realistic stretch of a signals file: header, value and range records of
// both kinds, footer.
std::vector<Record> sample_records(int n, double t0 = 1706745599.25) {
  std::vector<Record> out;
  out.push_back(HeaderRecord{"header", t0, {"IORSH_AI_1", "IORSH_DI_1", "MEMSH_G_Operation"}, {"IORSH_AI_1"}});
  for (int i = 1; i < n - 1; ++i) {
    const double t = t0 + 0.01 * i;
    if (i % 3 == 0) {
      out.push_back(RangeRecord{RangeType::RangeFloat, "IORSH_AI_1", RecordNum::Float(1.5 + i),
                                RecordNum::Float(2.75 + i), 2.125 + i, RangeReason::Timeout, t, t - 0.1});
    } else {
      out.push_back(ValueRecord{ValueType::ValueInteger, "IORSH_DI_1", RecordNum::Int(i), RecordNum::Int(i - 1),
                                ValueReason::Change, t, t - 0.01});
    }
  }
  out.push_back(FooterRecord{"footer", t0 + 0.01 * n});
  return out;
}

std::string encode_all(const std::vector<Record>& records, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < std::min(to, records.size()); ++i) encode_msgpack(records[i], out);
  return out;
}

std::vector<Record> slice(const std::vector<Record>& r, size_t n) {
  return {r.begin(), r.begin() + static_cast<ptrdiff_t>(n)};
}

/// The tidemark lines of a captured log as "LEVEL message": the time stamp,
/// thread number, target and source location dropped.
std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : testing::lines(text)) {
    const size_t open = line.find(" [");
    const size_t close = line.find("] ", open);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string level = line.substr(open + 2, close - open - 2);
    std::string msg = line.substr(close + 2);
    if (level == "DEBUG" || level == "TRACE") {
      const size_t target_end = msg.find(": ");
      EXPECT_EQ(msg.substr(msg.find(' ') + 1, target_end - msg.find(' ') - 1), "tidemark") << line;
      msg = msg.substr(target_end + 2);
    }
    if (level == "TRACE") msg = msg.substr(msg.find("] ") + 2);
    out.push_back(level + " " + msg);
  }
  return out;
}

/// Expected line, or a prefix of it when it ends in '*'.
bool line_matches(const std::string& expected, const std::string& actual) {
  if (!expected.empty() && expected.back() == '*') {
    return actual.starts_with(expected.substr(0, expected.size() - 1));
  }
  return actual == expected;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

/// One match of "*.msgpack_", in the order cleanup() takes them: repaired
/// into its records (ending with `error`), or left alone for its name.
struct Match {
  std::string name;
  std::vector<Record> records;
  std::string error;  // the text after "recovery error: "; '*' at the end: a prefix
  bool leftover = false;
  bool bad_name = false;
  bool kept = false;  // a complete finished file is there: only the leftovers go
  int skipped = 0;    // values that fit no record kind, passed over
};

std::vector<std::string> expected_log(const std::vector<Match>& matches) {
  std::vector<std::string> out = {"INFO starting cleanup in {d}"};
  for (const Match& m : matches) {
    const std::string path = "{d}/" + m.name;
    if (m.bad_name) {
      out.push_back("WARN leaving unfinished file " + debug_quote(path) + " alone: its name is not valid UTF-8");
      continue;
    }
    const std::string base = path.substr(0, path.size() - std::string(".msgpack_").size());
    out.push_back("INFO found unfinished file " + path + ", trying recovery");
    if (m.kept) {
      out.push_back("INFO " + base + ".msgpack.xz is complete: keeping it, removing " + path);
      if (m.leftover) out.push_back("INFO removing " + base + ".msgpack.xz_");
      continue;
    }
    out.push_back("DEBUG open_and_init_files {d}/recovery.tmp");
    for (const Record& r : m.records) out.push_back("TRACE REC " + debug_string(r));
    if (m.skipped > 0) {
      out.push_back("WARN recovering " + path + ": passed over " + std::to_string(m.skipped) +
                    (m.skipped == 1 ? " value that is no record of any kind; the records around it"
                                    : " values that are no record of any kind; the records around them") +
                    " were copied");
    }
    out.push_back("INFO recovery error: " + m.error);
    out.push_back("DEBUG close_files {d}/recovery.tmp");
    out.push_back("INFO renaming {d}/recovery.tmp.xz_ to {d}/recovery.tmp.xz");
    out.push_back("INFO removing {d}/recovery.tmp_");
    out.push_back("DEBUG renaming {d}/recovery.tmp to " + base + ".msgpack.xz");
    out.push_back("INFO recovered " + std::to_string(m.records.size()) + " records, removing " + path);
    if (m.leftover) out.push_back("INFO removing " + base + ".msgpack.xz_");
  }
  out.push_back("INFO cleanup finished");
  return out;
}

using Files = std::map<std::string, std::string>;  // name -> bytes ("<dir>" for a directory)

/// The directory after cleanup(): each repaired match replaced by its final
/// file (decompressed here), its leftover and the recovery files gone.
Files expected_files(Files files, const std::vector<Match>& matches) {
  bool repaired = false;
  for (const Match& m : matches) {
    if (m.bad_name) continue;
    const std::string base = m.name.substr(0, m.name.size() - std::string(".msgpack_").size());
    files.erase(m.name);
    files.erase(base + ".msgpack.xz_");
    if (m.kept) continue;
    files[base + ".msgpack.xz"] = encode_all(m.records);
    repaired = true;
  }
  if (repaired) {
    for (const char* r : {"recovery.tmp_", "recovery.tmp.xz_", "recovery.tmp.xz"}) files.erase(r);
  }
  return files;
}

/// The directory's entries; ".msgpack.xz" files decompressed (they must be
/// complete xz files). make_files() takes the same form.
Files actual_files(const std::string& dir) {
  Files out;
  for (const std::string& name : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
      out[name] = "<dir>";
    } else if (std::filesystem::is_symlink(path)) {
      out[name] = "<link>";
    } else if (name.ends_with(".msgpack.xz") && name != "recovery.tmp.xz") {
      out[name] = xz_decompress(read_file(path));
    } else {
      out[name] = read_file(path);
    }
  }
  return out;
}

void make_files(const std::string& dir, const Files& files) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    if (bytes == "<dir>") {
      std::filesystem::create_directories(dir + "/" + name);
    } else if (bytes == "<link>") {
      std::filesystem::create_symlink(dir + "/nowhere", dir + "/" + name);
    } else if (name.ends_with(".msgpack.xz")) {
      XzWriter xz(dir + "/" + name);
      xz.write(bytes);
      xz.finish();
    } else {
      write_file(dir + "/" + name, bytes);
    }
  }
}

std::vector<std::string> run_cleanup(const std::string& dir) {
  log_to_stderr();
  ::testing::internal::CaptureStderr();
  cleanup(dir);
  return log_messages(::testing::internal::GetCapturedStderr());
}

void expect_log(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                const std::string& dir) {
  EXPECT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    const std::string e = replace_all(expected[i], "{d}", dir);
    EXPECT_TRUE(line_matches(e, actual[i])) << "line " << i << "\n  expected: " << e << "\n  actual:   " << actual[i];
  }
}

// A cut-short xz stream, as a killed recorder leaves its compressed copy.
const std::string kCutXz = std::string(
                               "\xfd"
                               "7zXZ\0\0\x04\xe6\xd6\xb4\x46",
                               12) +
                           "partial";

TEST(Cleanup, RepairsEveryUnfinishedFileAndLeavesEverythingElse) {
  const auto r = sample_records(40);
  const std::string all = encode_all(r);
  const std::string last = encode_msgpack(r.back());
  const std::string a = "signals.20240131235959.msgpack_";
  const std::string a_xz = "signals.20240131235959.msgpack.xz";

  struct Case {
    const char* what;
    Files before;
    std::vector<Match> matches;
  };
  const std::vector<Case> cases = {
      {"empty file", {{a, ""}}, {{a, {}, "end of stream"}}},
      {"intact file without leftover", {{a, all}}, {{a, r, "end of stream"}}},
      {"intact file with leftover", {{a, all}, {a_xz + "_", kCutXz}}, {{a, r, "end of stream", true}}},
      {"last record cut short",
       {{a, all.substr(0, all.size() - 1)}, {a_xz + "_", kCutXz}},
       {{a, slice(r, r.size() - 1), "stream ends inside a MessagePack value*", true}}},
      {"only the first byte of a record",
       {{a, encode_all(r, 0, 5) + last.substr(0, 1)}},
       {{a, slice(r, 5), "stream ends inside a MessagePack value*"}}},
      {"damaged byte in the middle", {{a, encode_all(r, 0, 7) + "\xc1" + encode_all(r, 7)}}, {{a, slice(r, 7), "*"}}},
      // A value that fits no record kind is passed over, never taken for another kind.
      {"a value that is no record in the middle",
       {{a, encode_all(r, 0, 3) + "\x07" + encode_all(r, 3)}},
       {{a, r, "end of stream", false, false, false, 1}}},
      // A complete finished file is never replaced: only the leftovers go.
      {"complete final file is kept", {{a, all}, {a_xz, "a complete final file"}}, {{a, {}, "", false, false, true}}},
      {"complete final file and a leftover",
       {{a, all}, {a_xz, all}, {a_xz + "_", kCutXz}},
       {{a, {}, "", true, false, true}}},
      // Byte order: upper case before lower case, shorter before longer.
      {"several files in byte order",
       {{"signals.20240201000000.msgpack_", encode_all(r, 0, 4)},
        {"Signals.20240301000000.msgpack_", encode_all(r, 0, 2)},
        {"signals.20240201000000_001.msgpack_", all},
        {"signals.20240201000000_001.msgpack.xz_", kCutXz}},
       {{"Signals.20240301000000.msgpack_", slice(r, 2), "end of stream"},
        {"signals.20240201000000.msgpack_", slice(r, 4), "end of stream"},
        {"signals.20240201000000_001.msgpack_", r, "end of stream", true}}},
      // What an interrupted repair leaves is reused and overwritten.
      {"recovery files of an interrupted repair",
       {{a, all}, {a_xz + "_", kCutXz}, {"recovery.tmp_", "x"}, {"recovery.tmp.xz_", "y"}, {"recovery.tmp.xz", "z"}},
       {{a, r, "end of stream", true}}},
      {"interrupted after the rename", {{a, all}, {a_xz + "_", kCutXz}, {a_xz, all}}, {{a, {}, "", true, false, true}}},
      {"files that are no unfinished MessagePack files",
       {{"signals.20240131235959.jsons_", "{}\n"},
        {"signals.20240131235959.jsons.xz_", kCutXz},
        {"signals.20240131235958.msgpack.xz_", kCutXz},
        {"signals.20240131235957.MSGPACK_", all},
        {"signals.20240131235957.msgpack_.bak", all},
        {"recovery.tmp_", ""},
        {"recovery.tmp.xz_", kCutXz},
        {"recovery.tmp.xz", kCutXz},
        {"dir.msgpack_", "<dir>"},
        {"dir.msgpack_/inner.msgpack_", all}},
       {}},
      {"name that is not UTF-8",
       {{"signals.\xff.msgpack_", all}, {"signals.\xff.msgpack.xz_", kCutXz}, {a, all}},
       {{a, r, "end of stream"}, {"signals.\xff.msgpack_", {}, "", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp / "history/signals";
    make_files(dir, c.before);
    expect_log(expected_log(c.matches), run_cleanup(dir), dir);
    Files expected = expected_files(c.before, c.matches);
    // Entries inside a subdirectory are not listed, and not touched.
    if (expected.erase("dir.msgpack_/inner.msgpack_") > 0) {
      EXPECT_EQ(read_file(dir + "/dir.msgpack_/inner.msgpack_"), all);
    }
    EXPECT_EQ(actual_files(dir), expected);
  }
}

// A power loss can leave a finished file beside a work file that was not
// synced to its end. The finished file is kept when it is a complete xz
// stream; when it is cut short, the copy holding more complete records wins.
TEST(Cleanup, NeverReplacesAFinishedFileWithLess) {
  const auto r = sample_records(40);
  const std::string a = "signals.20240131235959.msgpack_";
  const std::string a_xz = "signals.20240131235959.msgpack.xz";
  const std::string whole = testing::xz_compress(encode_all(r));
  // Cut inside the stream's index: every record decodes, the stream does not end.
  const std::string cut_all = whole.substr(0, whole.size() - 20);
  const std::string five = testing::xz_compress(encode_all(r, 0, 5));
  const std::string cut_five = five.substr(0, five.size() - 20);
  struct Case {
    const char* what;
    std::string work, finished;
    std::string kept_line;  // empty: the recovered copy replaces the finished file
    std::string after;      // the finished file's bytes afterwards (empty: the recovered copy)
  };
  const Case cases[] = {
      {"complete, work file shorter", encode_all(r, 0, 10), whole,
       "INFO {d}/" + a_xz + " is complete: keeping it, removing {d}/" + a, whole},
      {"complete, work file longer", encode_all(r), five,
       "INFO {d}/" + a_xz + " is complete: keeping it, removing {d}/" + a, five},
      {"cut short, more records than the work file", encode_all(r, 0, 10), cut_all,
       "INFO keeping {d}/" + a_xz + ": it holds 40 complete records, more than the 10 recovered*", cut_all},
      {"cut short, fewer records than the work file", encode_all(r), cut_five, "", ""},
      {"not xz at all", encode_all(r, 0, 3), "garbage", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp / "history/signals";
    make_files(dir, {{a, c.work}});
    write_file(dir + "/" + a_xz, c.finished);
    const std::vector<std::string> log = run_cleanup(dir);
    const std::string line = replace_all(c.kept_line, "{d}", dir);
    const bool logged = std::any_of(log.begin(), log.end(),
                                    [&](const std::string& l) { return !line.empty() && line_matches(line, l); });
    std::string all;
    for (const std::string& l : log) all += l + "\n";
    EXPECT_EQ(logged, !c.kept_line.empty()) << all;
    if (c.after.empty()) {
      EXPECT_EQ(xz_decompress(read_file(dir + "/" + a_xz)), c.work);
    } else {
      EXPECT_EQ(read_file(dir + "/" + a_xz), c.after);
    }
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{a_xz});
  }
}

// A work file whose lock another process holds is being written: the repair
// leaves it alone with a Warn, and repairs it once the lock is gone.
TEST(Cleanup, LeavesAWorkFileThatIsLockedAlone) {
  const auto r = sample_records(20);
  const std::string a = "signals.20240131235959.msgpack_";
  TempDir tmp;
  const std::string dir = tmp / "history/signals";
  make_files(dir, {{a, encode_all(r)}});
  const int holder = ::open((dir + "/" + a).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  expect_log({"INFO starting cleanup in {d}",
              "WARN leaving unfinished file {d}/" + a +
                  " alone: another process holds its lock "
                  "(a recorder still writing it)",
              "INFO cleanup finished"},
             run_cleanup(dir), dir);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{a});
  ::close(holder);
  expect_log(expected_log({{a, r, "end of stream"}}), run_cleanup(dir), dir);
  EXPECT_EQ(xz_decompress(read_file(dir + "/signals.20240131235959.msgpack.xz")), encode_all(r));
}

TEST(Cleanup, MissingDirectoryHasNothingToRepair) {
  TempDir tmp;
  const std::string dir = tmp / "history/signals";
  expect_log(expected_log({}), run_cleanup(dir), dir);
  EXPECT_FALSE(testing::exists(dir));
}

// A long repair says how far it is: with the period shortened to nothing, a
// progress line comes before each record is read, its byte count grows to
// the file's size, and the other lines are exactly those of a quiet repair.
TEST(Cleanup, LongRepairLogsHowFarItIs) {
  using namespace std::chrono_literals;
  const auto r = sample_records(600);  // several read buffers
  const std::string a = "signals.20240131235959.msgpack_";
  TempDir tmp;
  const std::string dir = tmp / "history/signals";
  make_files(dir, {{a, encode_all(r)}});
  log_to_stderr();
  ::testing::internal::CaptureStderr();
  cleanup(
      dir, [](std::string_view) {}, 0ms);
  const std::vector<std::string> all = log_messages(::testing::internal::GetCapturedStderr());

  const std::regex progress("INFO recovering " + dir + "/" + a + R"(: (\d+) of (\d+) bytes read)");
  std::vector<std::string> others;
  std::vector<uint64_t> read;
  for (const std::string& line : all) {
    std::smatch m;
    if (!std::regex_match(line, m, progress)) {
      others.push_back(line);
      continue;
    }
    EXPECT_EQ(std::stoull(m[2]), encode_all(r).size());
    // Only between the start of the copy and its end.
    EXPECT_TRUE(others.back().starts_with("DEBUG open_and_init_files") || others.back().starts_with("TRACE REC"))
        << others.back();
    read.push_back(std::stoull(m[1]));
  }
  expect_log(expected_log({{a, r, "end of stream"}}), others, dir);
  ASSERT_GE(read.size(), 2u);
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  EXPECT_LT(read.front(), read.back());
  EXPECT_EQ(read.back(), encode_all(r).size());
}

// A repair stopped after any of its steps, and started again: every record
// ends up in exactly one final file, whichever of two files was being
// repaired. Between the stop and the new start, each unfinished file is
// either still there or already has its complete final file.
TEST(CleanupDeathTest, InterruptedRepairLosesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log_to_stderr();
  const auto r = sample_records(30);
  const Files before = {{"signals.20240101000000.msgpack_", encode_all(r, 0, 10)},
                        {"signals.20240101000000.msgpack.xz_", kCutXz},
                        {"signals.20240102000000.msgpack_", encode_all(r)},
                        {"signals.20240102000000.msgpack.xz_", kCutXz}};
  const std::vector<Match> matches = {{"signals.20240101000000.msgpack_", slice(r, 10), "end of stream", true},
                                      {"signals.20240102000000.msgpack_", r, "end of stream", true}};
  const Files after = expected_files(before, matches);
  for (const char* step : {"opened", "copied", "closed", "renamed", "leftover removed", "removed"}) {
    for (int file = 0; file < 2; ++file) {
      SCOPED_TRACE(std::string(step) + " of file " + std::to_string(file));
      TempDir tmp;
      const std::string dir = tmp / "history/signals";
      make_files(dir, before);
      const auto stop = [&, seen = 0](std::string_view s) mutable {
        if (s == step && seen++ == file) std::_Exit(3);
      };
      EXPECT_EXIT(cleanup(dir, stop), ::testing::ExitedWithCode(3), "");
      for (const Match& m : matches) {
        const std::string base = dir + "/" + m.name.substr(0, m.name.size() - 1);
        if (testing::exists(dir + "/" + m.name)) {
          EXPECT_EQ(read_file(dir + "/" + m.name), before.at(m.name));
        } else {
          EXPECT_EQ(xz_decompress(read_file(base + ".xz")), encode_all(m.records));
          EXPECT_FALSE(testing::exists(base + ".xz_"));
        }
      }
      run_cleanup(dir);
      EXPECT_EQ(actual_files(dir), after);
    }
  }
}

// A failing step ends the program through the fatal-error hook and leaves
// the unfinished file as it was; once the cause is gone, the next start
// repairs it.
TEST(CleanupDeathTest, FailuresAreFatalAndKeepTheUnfinishedFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log_to_stderr();
  const auto r = sample_records(20);
  const std::string a = "signals.20240131235959.msgpack_";
  const std::string a_xz = "signals.20240131235959.msgpack.xz";
  struct Case {
    const char* what;
    std::string obstacle;  // a non-empty directory of this name
    const char* message;
  };
  const Case cases[] = {
      {"recovery work file cannot be created", "recovery.tmp_", "failed to remove .*/recovery\\.tmp_: Is a directory"},
      {"recovery file cannot take its name", "recovery.tmp.xz",
       "failed to make .*/recovery\\.tmp\\.xz: the compressed stream stays in "
       ".*/recovery\\.tmp\\.xz_"},
      {"final name taken", a_xz,
       "failed to rename .*/recovery\\.tmp\\.xz to .*/signals\\.20240131235959\\.msgpack\\.xz: "
       "Is a directory"},
      {"leftover cannot be removed", a_xz + "_",
       "failed to remove .*/signals\\.20240131235959\\.msgpack\\.xz_: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp / "history/signals";
    make_files(dir, {{a, encode_all(r)}, {c.obstacle, "<dir>"}, {c.obstacle + "/x", ""}});
    EXPECT_EXIT(cleanup(dir), ::testing::ExitedWithCode(101), c.message);
    EXPECT_EQ(read_file(dir + "/" + a), encode_all(r));
    std::filesystem::remove_all(dir + "/" + c.obstacle);
    run_cleanup(dir);
    EXPECT_FALSE(testing::exists(dir + "/" + a));
    EXPECT_EQ(xz_decompress(read_file(dir + "/" + a_xz)), encode_all(r));
  }
}

// A symbolic link with a work file's name is never read through (it could
// make any file the recorder may read part of the history): the repair ends
// with an error naming it, and touches nothing.
TEST(CleanupDeathTest, ASymbolicLinkWithAWorkFileNameEndsTheRepair) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log_to_stderr();
  const auto r = sample_records(20);
  const std::string link = "signals.20200101000000.msgpack_";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file outside");
    TempDir tmp;
    const std::string dir = tmp / "history/signals";
    make_files(dir, {});
    const std::string target = tmp / "outside.msgpack_";
    if (!dangling) write_file(target, encode_all(r));
    std::filesystem::create_symlink(target, dir + "/" + link);
    EXPECT_EXIT(cleanup(dir), ::testing::ExitedWithCode(101),
                "refusing to repair .*/signals\\.20200101000000\\.msgpack_: it is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + link));
    if (!dangling) {
      EXPECT_EQ(read_file(target), encode_all(r));
    }
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{link});
  }
}

// The repair's own names are removed and created anew, never emptied: a
// hard link there to a finished file leaves that file as it was.
TEST(Cleanup, HardLinksAtTheRepairsNamesAreNotWrittenThrough) {
  const auto r = sample_records(20);
  const auto other = sample_records(7);
  const std::string a = "signals.20240131235959.msgpack_";
  const std::string a_xz = "signals.20240131235959.msgpack.xz";
  const std::string done = "signals.20240101000000.msgpack.xz";
  TempDir tmp;
  const std::string dir = tmp / "history/signals";
  make_files(dir, {{a, encode_all(r)}, {done, encode_all(other)}});
  const std::string before = read_file(dir + "/" + done);
  for (const char* name : {"recovery.tmp_", "recovery.tmp.xz_"}) {
    std::filesystem::create_hard_link(dir + "/" + done, dir + "/" + name);
  }
  run_cleanup(dir);
  EXPECT_EQ(read_file(dir + "/" + done), before);
  EXPECT_EQ(xz_decompress(read_file(dir + "/" + a_xz)), encode_all(r));
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{done, a_xz}));
}

}  // namespace
}  // namespace tidemark
