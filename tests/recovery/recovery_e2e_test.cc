// The start-up repair with the real recorder beside the simulator: a recorder
// killed at random moments (while it records, or while it repairs what the
// previous one left), and started again, ends with every complete record of
// every work file in exactly one valid xz history file.
//
// TIDEMARK_SOAK_RUNS sets how many times the recorder is killed (12 unless
// set); scripts/soak.sh runs the first test here with 100 and prints its
// summary.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "record/codec.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

// The complete records at the front of `bytes`, encoded again, and how many.
std::pair<std::string, size_t> complete_records(const std::string& bytes) {
  StringSource src(bytes);
  RecordDecoder dec(src);
  std::string out;
  size_t n = 0;
  for (auto r = dec.decode_msgpack(); r.record; r = dec.decode_msgpack(), ++n) {
    encode_msgpack(*r.record, out);
  }
  return {out, n};
}

std::vector<std::string> work_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : list_dir(dir)) {
    if (n.ends_with(".msgpack_")) out.push_back(n);
  }
  return out;
}

TEST(Recovery, RecorderKilledAtRandomLosesNoCompleteRecord) {
  QelboxRoot root;
  std::filesystem::remove(root / "iorsh.mem");
  std::filesystem::remove(root / "memsh.mem");
  ASSERT_EQ(run(root.command("tidesim", {"init", "--analog-inputs", "100", "--digital", "100"})).status, 0);
  Process sim(root.command("tidesim", {"run", "--seed", "11"}));
  ASSERT_TRUE(wait_until([&] { return sim.out().find("publishing") != std::string::npos; })) << sim.err();

  const std::string dir = root.history_dir();
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, std::string> at_kill;  // work file name -> its bytes after the kill
  const char* soak_runs = std::getenv("TIDEMARK_SOAK_RUNS");
  const int kRuns = soak_runs ? std::atoi(soak_runs) : 12;
  ASSERT_GE(kRuns, 3);
  int kills_in_repair = 0;
  for (int run = 0; run < kRuns; ++run) {
    const size_t log_start = exists(root.log_file()) ? read_file(root.log_file()).size() : 0;
    const auto log = [&] { return read_file(root.log_file()).substr(log_start); };
    Process rec(root.command("tidemark"));
    // Every third run dies while it repairs what the previous run left (or
    // just after), the others while they record.
    const bool in_repair = run % 3 == 2;
    ASSERT_TRUE(wait_until(
        [&] {
          return count(log(), in_repair ? "found unfinished file " : "open_and_init_files " + dir + "/signals.") > 0;
        },
        60s))
        << log() << rec.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (in_repair ? 300 : 1500)));
    rec.signal(SIGKILL);
    ASSERT_EQ(rec.wait(), 128 + SIGKILL) << rec.err();
    if (count(log(), "found unfinished file ") > 0 && count(log(), "cleanup finished") == 0) {
      ++kills_in_repair;
    }
    // Nothing writes a work file after its recorder died: its bytes now are
    // its bytes at the kill, and stay so until a repair removes it.
    for (const std::string& name : work_files(dir)) {
      const std::string bytes = read_file(dir + "/" + name);
      const auto [it, fresh] = at_kill.emplace(name, bytes);
      if (!fresh) {
        EXPECT_EQ(it->second, bytes) << name << " changed after its recorder died";
      }
    }
  }

  // A last start repairs what the last kill left; then a clean stop.
  {
    const size_t log_start = read_file(root.log_file()).size();
    Process rec(root.command("tidemark"));
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = read_file(root.log_file()).substr(log_start);
          return count(log, "open_and_init_files " + dir + "/signals.") == 1 && work_files(dir).size() == 1;
        },
        60s));
    rec.signal(SIGTERM);
    ASSERT_EQ(rec.wait(), 0) << rec.err();
  }
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(), 0);

  ASSERT_GE(at_kill.size(), static_cast<size_t>(kRuns) * 2 / 3);
  const std::regex finished(R"(signals\.\d{14}(_\d{3})?\.msgpack\.xz)");
  size_t finished_count = 0;
  for (const std::string& name : history_list(dir)) {
    EXPECT_TRUE(std::regex_match(name, finished)) << name << " left in the history directory";
    Command xz_test;
    xz_test.argv = {"/usr/bin/xz", "-t", dir + "/" + name};
    const auto t = run(xz_test);
    EXPECT_EQ(t.status, 0) << name << ": " << t.err;
    ++finished_count;
  }
  // Each killed work file became exactly one history file of its own name,
  // holding exactly its complete records.
  EXPECT_EQ(finished_count, at_kill.size() + 1);
  size_t records = 0;
  for (const auto& [name, bytes] : at_kill) {
    const std::string final_name = dir + "/" + name.substr(0, name.size() - 1) + ".xz";
    ASSERT_TRUE(exists(final_name)) << final_name;
    const auto [expected, n] = complete_records(bytes);
    const std::string recovered = xz_decompress(read_file(final_name));
    EXPECT_EQ(recovered.size(), expected.size()) << name << " (" << n << " complete records)";
    EXPECT_TRUE(recovered == expected) << name;
    records += n;
  }
  std::cout << "soak: " << kRuns << " kills (" << kills_in_repair << " inside a repair, " << kRuns - kills_in_repair
            << " while recording or just after a repair), " << at_kill.size() << " work files saved, " << records
            << " complete records checked, " << finished_count
            << " history files, all finished and passing xz -t, nothing left over"
            << (::testing::Test::HasFailure() ? ": FAILED" : "") << "\n";
}

// With a fixed file name the history directory is not repaired; the next
// start without one repairs it.
TEST(Recovery, FixedFileNameLeavesUnfinishedFilesAlone) {
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir);
  std::string bytes;
  encode_msgpack(HeaderRecord{"header", 1706745600.5, {"IORSH_AI_1"}, {"IORSH_AI_1"}}, bytes);
  encode_msgpack(FooterRecord{"footer", 1706745601.5}, bytes);
  const std::string name = "signals.20240201000000.msgpack_";
  write_file(dir + "/" + name, bytes + "\x82");
  write_file(dir + "/signals.20240201000000.msgpack.xz_",
             "\xfd"
             "7zXZ");

  const auto run_until_recording = [&](std::vector<std::string> args, const std::string& base) {
    const size_t log_start = exists(root.log_file()) ? read_file(root.log_file()).size() : 0;
    Process rec(root.command("tidemark", std::move(args)));
    std::string log;
    EXPECT_TRUE(wait_until([&] {
      log = read_file(root.log_file()).substr(log_start);
      return count(log, "open_and_init_files " + base) > 0 || !rec.running();
    })) << log;
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(), 0) << rec.err();
    return read_file(root.log_file()).substr(log_start);
  };

  std::string log = run_until_recording({root / "fixed"}, root / "fixed.msgpack");
  EXPECT_EQ(count(log, "cleanup"), 0u) << log;
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"signals.20240201000000.msgpack.xz_", name}));
  EXPECT_EQ(read_file(dir + "/" + name), bytes + "\x82");

  log = run_until_recording({}, dir + "/signals.");
  EXPECT_EQ(count(log, "found unfinished file " + dir + "/" + name + ", trying recovery"), 1u) << log;
  EXPECT_EQ(count(log, "recovered 2 records, removing " + dir + "/" + name), 1u) << log;
  EXPECT_EQ(xz_decompress(read_file(dir + "/signals.20240201000000.msgpack.xz")), bytes);
  EXPECT_FALSE(exists(dir + "/" + name));
  EXPECT_FALSE(exists(dir + "/signals.20240201000000.msgpack.xz_"));
}

// A power loss after a close synced its finished file but before the work
// file's end reached the disk leaves B.msgpack.xz beside a shorter
// B.msgpack_. The repair never puts the shorter copy in its place: a complete
// finished file stays byte for byte; a cut-short one stays while it holds
// more complete records than the work file.
TEST(Recovery, FinishedFileBesideItsWorkFileIsNeverShortened) {
  std::vector<Record> records = {header_at(1706745600.5)};
  for (int i = 0; i < 50; ++i) records.push_back(value_at(1706745600.5 + 0.01 * i, i));
  records.push_back(footer_at(1706745601.5));
  const std::string all = msgpack_bytes(records);
  const std::string head = msgpack_bytes({records.begin(), records.begin() + 10});
  const std::string whole = xz_compress(all);
  struct Case {
    const char* what;
    std::string finished;
    std::string log;
  };
  const Case cases[] = {
      {"complete finished file", whole, ".msgpack.xz is complete: keeping it, removing "},
      {"finished file cut short in its index", whole.substr(0, whole.size() - 16),
       "complete records, more than the 10 recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QelboxRoot root;
    const std::string dir = root.history_dir();
    std::filesystem::create_directories(dir);
    const std::string base = dir + "/signals.20240201000000.msgpack";
    write_file(base + "_", head);
    write_file(base + ".xz", c.finished);
    Process rec(root.command("tidemark"));
    ASSERT_TRUE(wait_until([&] { return contains(read_file(root.log_file()), "cleanup finished") || !rec.running(); }));
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(), 0) << rec.err();
    const std::string log = read_file(root.log_file());
    EXPECT_TRUE(contains(log, c.log)) << log;
    EXPECT_EQ(read_file(base + ".xz"), c.finished);
    EXPECT_FALSE(exists(base + "_"));
    EXPECT_FALSE(exists(dir + "/recovery.tmp.xz"));
  }
}

}  // namespace
}  // namespace tidemark::testing
