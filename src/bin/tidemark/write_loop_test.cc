// The sampling loop on a made-up time line: items live in records owned by
// the test, the clocks advance 10 ms per sleep, and the test acts (values,
// control messages, Ctrl-C) after the pass it names.

#include "write_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "qellibsh/item_raw.h"
#include "record/codec.h"
#include "signal_info.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"
#include "test_log.h"

namespace tidemark {
namespace {

using namespace std::chrono_literals;
using qellibsh::LibShItemRaw;
using testing::list_dir;
using testing::read_file;
using testing::TempDir;

class FakeClock final : public LoopClock {
 public:
  std::timespec wall() override { return wall_; }
  Instant monotonic() override { return mono_; }
  void sleep(std::chrono::milliseconds d) override {
    advance(d);
    ++passes;
    if (after_pass) after_pass(passes);
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    const int64_t ns = wall_.tv_nsec + d.count();
    wall_.tv_sec += ns / 1000000000;
    wall_.tv_nsec = ns % 1000000000;
  }

  std::timespec wall_{1706745599, 0};  // 2024-01-31 23:59:59 UTC
  Instant mono_{std::chrono::hours(1)};
  int passes = 0;
  std::function<void(int)> after_pass;
};

// Item records owned by the test, read by the loop through ordinary items.
class FakeStore {
 public:
  explicit FakeStore(const std::vector<std::pair<std::string, char>>& defs) : raws_(defs.size()) {
    for (size_t i = 0; i < defs.size(); ++i) {
      std::memset(&raws_[i], 0, sizeof(LibShItemRaw));
      qellibsh::write_header(raws_[i], defs[i].first, static_cast<int8_t>(defs[i].second), 8);
      index_[defs[i].first] = i;
    }
  }
  std::vector<qellibsh::LibShItem> items() {
    std::vector<qellibsh::LibShItem> out;
    for (auto& r : raws_) out.emplace_back(nullptr, &r);
    return out;
  }
  template <typename T>
  void set(const std::string& name, T value) {
    std::memcpy(raws_[index_.at(name)].data, &value, sizeof value);
  }

 private:
  std::vector<LibShItemRaw> raws_;
  std::map<std::string, size_t> index_;
};

std::vector<Record> records_of(const std::string& xz_path) {
  return testing::decode_records(testing::xz_decompress(read_file(xz_path)));
}

// Runs the loop over `store` until it returns.
struct LoopRun {
  TempDir dir;
  FakeClock clock;
  std::atomic<bool> ctrl_c{false};
  std::pair<ControlSender, ControlReceiver> channel = Channel<ControlMessage>::make();
  LoopSettings settings;
  std::map<int, std::function<void()>> script;  // after pass n

  LoopRun() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    settings.clock = &clock;
    settings.history_dir = dir / "history/signals";
    clock.after_pass = [this](int pass) {
      if (auto it = script.find(pass); it != script.end()) it->second();
      ASSERT_LT(pass, 100000) << "the loop does not end";
    };
  }
  void send(const std::string& name) { channel.first.send({name, "x"}); }
  void go(FakeStore& store, const std::optional<std::string>& filename = std::nullopt,
          OutputFormat format = OutputFormat::MessagePack, bool disable_aggregation = false) {
    write_loop(store.items(), filename, format, disable_aggregation, ctrl_c, channel.second, settings);
  }
  std::string history(const std::string& name) const { return settings.history_dir + "/" + name; }
  std::vector<std::string> files() const { return list_dir(settings.history_dir); }
};

const ValueRecord& value(const Record& r) { return std::get<ValueRecord>(r); }
const RangeRecord& range(const Record& r) { return std::get<RangeRecord>(r); }

TEST(WriteLoop, FilesStartAndEndWithSnapshotsAndChainAcrossFiles) {
  FakeStore store({{"IORSH_AI_1", 'D'},
                   {"IORSH_watchdog", 'B'},
                   {"IORSH_DI_1", 'B'},
                   {"MEMSH_G_Operation", 'W'},
                   {"MEMSH_G_Other", 'W'}});
  store.set("IORSH_AI_1", 1.5);
  LoopRun run;
  run.script[2] = [&] { store.set<uint8_t>("IORSH_DI_1", 1); };
  run.script[3] = [&] { run.send("rotate"); };
  run.script[4] = [&] { store.set("IORSH_AI_1", 2.5); };  // read by the closing pass 5
  run.script[6] = [&] { run.ctrl_c = true; };
  run.go(store);

  EXPECT_EQ(run.files(),
            (std::vector<std::string>{"signals.20240131235959.msgpack.xz", "signals.20240131235959_001.msgpack.xz"}));
  const auto a = records_of(run.history("signals.20240131235959.msgpack.xz"));
  const auto b = records_of(run.history("signals.20240131235959_001.msgpack.xz"));
  const double t1 = 1706745599.0, t3 = t1 + 0.02, t5 = t1 + 0.04, t6 = t1 + 0.05, t8 = t1 + 0.07;

  // File 1: header, forced snapshot, the change, closing snapshot, footer.
  ASSERT_EQ(a.size(), 9u);
  const auto& h = std::get<HeaderRecord>(a[0]);
  EXPECT_EQ(h.t, t1);
  EXPECT_EQ(h.keys, (std::vector<std::string>{"IORSH_AI_1", "IORSH_DI_1", "MEMSH_G_Operation"}));
  EXPECT_EQ(h.aggregated_keys, std::vector<std::string>{"IORSH_AI_1"});
  EXPECT_EQ(range(a[1]).reason, RangeReason::Forced);
  EXPECT_EQ(range(a[1]).t_prev, std::nullopt);
  EXPECT_EQ(value(a[2]).reason, ValueReason::Forced);
  EXPECT_EQ(value(a[2]).v_prev, std::nullopt);
  EXPECT_EQ(value(a[3]).k, "MEMSH_G_Operation");
  EXPECT_EQ(value(a[4]).reason, ValueReason::Change);
  EXPECT_DOUBLE_EQ(value(a[4]).t, t3);
  EXPECT_EQ(value(a[4]).v, RecordNum::Int(1));
  EXPECT_EQ(value(a[4]).v_prev, RecordNum::Int(0));
  EXPECT_EQ(value(a[4]).t_prev, t1);
  EXPECT_EQ(range(a[5]).reason, RangeReason::Forced);
  EXPECT_EQ(range(a[5]).max, RecordNum::Float(1.5));  // pass 5's 2.5 starts the next range
  EXPECT_DOUBLE_EQ(range(a[5]).t, t5);
  EXPECT_DOUBLE_EQ(std::get<FooterRecord>(a[8]).t, t5);

  // File 2 carries on: the first range covers the closing sample of file 1.
  ASSERT_EQ(b.size(), 8u);
  EXPECT_DOUBLE_EQ(std::get<HeaderRecord>(b[0]).t, t6);
  EXPECT_EQ(range(b[1]).min, RecordNum::Float(2.5));
  EXPECT_EQ(range(b[1]).max, RecordNum::Float(2.5));
  EXPECT_EQ(range(b[1]).avg, 2.5);
  EXPECT_DOUBLE_EQ(*range(b[1]).t_prev, t5);
  EXPECT_EQ(value(b[2]).v_prev, RecordNum::Int(1));
  EXPECT_DOUBLE_EQ(*value(b[2]).t_prev, t5);
  EXPECT_DOUBLE_EQ(std::get<FooterRecord>(b[7]).t, t8);
}

// Each rotation closes a file within its first second; no finished file is
// replaced and the names sort in the order the files were opened.
TEST(WriteLoop, TwoRotationsInOneSecond) {
  FakeStore store({{"IORSH_DI_1", 'B'}});
  LoopRun run;
  run.script[1] = [&] { run.send("rotate"); };
  run.script[3] = [&] { run.send("rotate"); };
  run.script[5] = [&] { run.send("quit"); };
  run.go(store);
  EXPECT_EQ(run.files(),
            (std::vector<std::string>{"signals.20240131235959.msgpack.xz", "signals.20240131235959_001.msgpack.xz",
                                      "signals.20240131235959_002.msgpack.xz"}));
  double last_t = 0;
  for (const auto& f : run.files()) {
    const auto r = records_of(run.history(f));
    ASSERT_EQ(r.size(), 4u) << f;
    EXPECT_GT(get_t(r[0]), last_t);
    EXPECT_TRUE(std::holds_alternative<FooterRecord>(r[3])) << f;
    last_t = get_t(r[3]);
  }
}

// A "rotate" read by a closing pass stays set: the next file is closed after
// its first pass.
TEST(WriteLoop, RotateDuringAClosingPassClosesTheNextFileEarly) {
  FakeStore store({{"IORSH_DI_1", 'B'}});
  LoopRun run;
  run.script[1] = [&] { run.send("rotate"); };  // pass 2 sets the close
  run.script[2] = [&] { run.send("rotate"); };  // read by pass 3, which closes file 1
  run.script[5] = [&] { run.send("quit"); };    // pass 4 opened file 2, pass 5 closed it
  run.go(store);
  const auto files = run.files();
  ASSERT_EQ(files.size(), 3u);
  const auto second = records_of(run.history(files[1]));
  ASSERT_EQ(second.size(), 4u);
  EXPECT_DOUBLE_EQ(get_t(second[0]), 1706745599.03);
  EXPECT_DOUBLE_EQ(get_t(second[3]), 1706745599.04);
}

// A "quit" message closes like a stop signal: the next pass writes the
// closing snapshot (ending every open range) and the footer.
TEST(WriteLoop, QuitWritesTheClosingSnapshotAndFooter) {
  FakeStore store({{"IORSH_AI_1", 'D'}, {"IORSH_DI_1", 'B'}});
  LoopRun run;
  run.script[3] = [&] { store.set("IORSH_AI_1", 7.0); };
  run.script[4] = [&] { run.send("quit"); };
  run.go(store);
  EXPECT_EQ(run.clock.passes, 5);  // pass 6 closed the file and returned
  const auto r = records_of(run.history("signals.20240131235959.msgpack.xz"));
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(range(r[3]).reason, RangeReason::OverMax);
  EXPECT_EQ(range(r[4]).reason, RangeReason::Forced);
  EXPECT_EQ(range(r[4]).max, RecordNum::Float(7.0));
  EXPECT_EQ(value(r[5]).reason, ValueReason::Forced);
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(r[6]));
}

// "quit" read by the pass that closes a file ends the loop after that close.
TEST(WriteLoop, QuitDuringAClosingPassEndsAfterIt) {
  FakeStore store({{"IORSH_DI_1", 'B'}});
  LoopRun run;
  run.script[1] = [&] { run.send("rotate"); };  // pass 2 sets the close
  run.script[2] = [&] { run.send("quit"); };    // read by pass 3, the closing pass
  run.go(store);
  EXPECT_EQ(run.clock.passes, 2);
  EXPECT_EQ(run.files(), std::vector<std::string>{"signals.20240131235959.msgpack.xz"});
  const auto r = records_of(run.history("signals.20240131235959.msgpack.xz"));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(r[3]));
}

// Ctrl-C seen by the pass that just closed a file: one more file with the
// header, one forced snapshot and the footer.
TEST(WriteLoop, CtrlCRightAfterACloseWritesOneMoreFile) {
  FakeStore store({{"IORSH_DI_1", 'B'}, {"MEMSH_G_Operation", 'W'}});
  LoopRun run;
  run.script[1] = [&] { run.send("rotate"); };  // pass 2 sets the close
  run.script[2] = [&] { run.ctrl_c = true; };   // pass 3 closes, then sees the flag
  run.go(store);
  EXPECT_EQ(run.clock.passes, 3);
  EXPECT_EQ(run.files(),
            (std::vector<std::string>{"signals.20240131235959.msgpack.xz", "signals.20240131235959_001.msgpack.xz"}));
  const auto last = records_of(run.history("signals.20240131235959_001.msgpack.xz"));
  ASSERT_EQ(last.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<HeaderRecord>(last[0]));
  EXPECT_EQ(value(last[1]).reason, ValueReason::Forced);
  EXPECT_EQ(value(last[2]).reason, ValueReason::Forced);
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(last[3]));
  EXPECT_EQ(get_t(last[0]), get_t(last[3]));
}

// The age rule: exactly 86400 s of monotonic age does not close the file,
// a nanosecond more does; a monotonic clock that went back counts as age 0.
TEST(WriteLoop, AgeRuleUsesTheMonotonicClock) {
  FakeStore store({{"IORSH_DI_1", 'B'}});
  LoopRun run;
  const auto opened = run.clock.mono_;
  run.script[1] = [&] { run.clock.mono_ = opened - 100000s; };
  run.script[2] = [&] { run.clock.mono_ = opened + 86400s; };
  run.script[3] = [&] { run.clock.mono_ = opened + 86400s + 1ns; };  // pass 4 sets the close
  run.script[5] = [&] { run.ctrl_c = true; };                        // pass 5 closed file 1, pass 6 opens file 2
  run.go(store);
  const auto files = run.files();
  ASSERT_EQ(files.size(), 2u);
  const auto first = records_of(run.history(files[0]));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_DOUBLE_EQ(get_t(first[3]), 1706745599.04);  // footer of pass 5
  EXPECT_EQ(records_of(run.history(files[1])).size(), 4u);
}

// The size rule closes once bytes_written reaches the limit.
TEST(WriteLoop, SizeRuleClosesAtTheLimit) {
  // Bytes of the first pass: header and two forced records.
  FakeStore store({{"IORSH_DI_1", 'B'}, {"IORSH_DI_2", 'B'}});
  size_t first_pass = 0;
  {
    LoopRun probe;
    probe.script[1] = [&] { probe.send("quit"); };
    probe.go(store);
    const auto r = records_of(probe.history(probe.files()[0]));
    for (size_t i = 0; i < 3; ++i) first_pass += encode_msgpack(r[i]).size();
  }
  for (const uint64_t limit : {first_pass + 1, first_pass}) {
    LoopRun run;
    run.settings.max_bytes = limit;
    run.script[3] = [&] { run.send("quit"); };
    run.go(store);
    const size_t files = run.files().size();
    EXPECT_EQ(files, limit > first_pass ? 1u : 2u) << limit;
  }
}

TEST(WriteLoop, FixedFileNameJsonIgnoresRotationAndLimits) {
  FakeStore store({{"IORSH_AI_1", 'D'}});
  LoopRun run;
  run.settings.max_bytes = 1;
  run.script[1] = [&] { run.send("rotate"); };
  run.script[3] = [&] { run.clock.mono_ += 100000s; };
  run.script[5] = [&] { run.send("quit"); };
  const std::string f = run.dir / "out";
  run.go(store, f, OutputFormat::Json);
  // The history directory is created all the same.
  EXPECT_TRUE(std::filesystem::is_directory(run.settings.history_dir));
  EXPECT_TRUE(run.files().empty());
  EXPECT_FALSE(testing::exists(f + ".jsons_"));
  const auto lines = testing::lines(testing::xz_decompress(read_file(f + ".jsons.xz")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"type":"header","t":1706745599.0,"keys":["IORSH_AI_1"],"aggregated_keys":["IORSH_AI_1"]})");
  EXPECT_EQ(
      lines[1],
      R"({"type":"range_float","k":"IORSH_AI_1","min":0.0,"max":0.0,"avg":0.0,"reason":"forced","t":1706745599.0,"t_prev":null})");
  EXPECT_EQ(lines[3], R"({"type":"footer","t":1706745599.06})");
}

TEST(WriteLoop, EmptySignalSetStillMakesFiles) {
  FakeStore store({{"IORSH_watchdog", 'B'}, {"MEMSH_G_Operation2", 'W'}});
  LoopRun run;
  run.script[2] = [&] { run.ctrl_c = true; };
  run.go(store);
  ASSERT_EQ(run.files().size(), 1u);
  const auto r = records_of(run.history(run.files()[0]));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(std::get<HeaderRecord>(r[0]).keys.empty());
  EXPECT_TRUE(std::get<HeaderRecord>(r[0]).aggregated_keys.empty());
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(r[1]));
}

TEST(WriteLoop, DisabledAggregationRecordsAnalogValuesByValue) {
  FakeStore store({{"IORSH_AI_1", 'D'}, {"IORSH_LastData", 'D'}});
  LoopRun run;
  run.script[1] = [&] { run.ctrl_c = true; };
  run.go(store, std::nullopt, OutputFormat::MessagePack, true);
  const auto r = records_of(run.history(run.files()[0]));
  EXPECT_TRUE(std::get<HeaderRecord>(r[0]).aggregated_keys.empty());
  EXPECT_EQ(value(r[1]).type_, ValueType::ValueFloat);
  EXPECT_EQ(value(r[2]).k, "IORSH_LastData");
}

// A stall of the loop (the process stopped, a disk that blocks the thread)
// is a gap in the wall-clock times of two passes. A Warn says how long it
// was; every open range ends at the last sample before it ("timeout"), and
// the next range starts with the first sample after it, so that no range
// record spans the gap. Whether the gap falls inside a file or between the
// closing pass of one file and the opening pass of the next.
TEST(WriteLoop, StallEndsOpenRangesAtTheLastSampleBeforeIt) {
  struct Case {
    const char* what;
    int stall_after;  // the stall comes in the sleep after this pass
    bool rotate;      // a rotation closes the first file in the pass before the stall
    double gap;       // seconds from the pass before the stall to the one after
  };
  const Case cases[] = {
      {"inside a file", 20, false, 20.01},
      {"between two files", 20, true, 20.01},
      {"just over the threshold", 20, false, 1.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store({{"IORSH_AI_1", 'D'}, {"IORSH_AI_2", 'L'}, {"IORSH_DI_1", 'B'}});
    store.set("IORSH_AI_1", 1.0);
    store.set<int32_t>("IORSH_AI_2", 5);
    LoopRun run;
    if (c.rotate) run.script[c.stall_after - 1] = [&] { run.send("rotate"); };
    run.script[c.stall_after] = [&] {
      run.clock.advance(std::chrono::nanoseconds(static_cast<int64_t>((c.gap - 0.01) * 1e9)));
      store.set("IORSH_AI_1", 3.0);
      store.set<int32_t>("IORSH_AI_2", 7);
    };
    run.script[c.stall_after + 30] = [&] { run.ctrl_c = true; };
    log_to_stderr();
    ::testing::internal::CaptureStderr();
    run.go(store);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("[WARN] nothing was sampled for {:.3f} s: the recorder was "
                                   "stalled",
                                   c.gap)),
              std::string::npos)
        << log;
    EXPECT_EQ(testing::count(log, "nothing was sampled"), 1u);

    const double before = 1706745599.0 + 0.01 * (c.stall_after - 1);  // pass stall_after
    const double after = before + c.gap;
    std::map<std::string, int> ended_at_stall, started_after;
    for (const std::string& f : run.files()) {
      for (const Record& r : records_of(run.history(f))) {
        const auto* g = std::get_if<RangeRecord>(&r);
        if (!g) continue;
        const double t_prev = g->t_prev.value_or(g->t);
        EXPECT_FALSE(t_prev < after - 1e-6 && g->t > before + 1e-6)
            << g->k << " spans the stall: " << t_prev << " to " << g->t;
        if (g->t == before && g->reason == RangeReason::Timeout) ++ended_at_stall[g->k];
        if (t_prev == after) {
          ++started_after[g->k];
          // Only samples after the stall.
          EXPECT_EQ(g->min, g->k == "IORSH_AI_1" ? RecordNum::Float(3.0) : RecordNum::Int(7));
        }
      }
    }
    const std::map<std::string, int> one_each = {{"IORSH_AI_1", 1}, {"IORSH_AI_2", 1}};
    EXPECT_EQ(ended_at_stall, one_each);
    // When the pass after the stall opens a file, its forced cut ends the
    // range of its one sample, and the next starts at the same time.
    const int n = c.rotate ? 2 : 1;
    EXPECT_EQ(started_after, (std::map<std::string, int>{{"IORSH_AI_1", n}, {"IORSH_AI_2", n}}));
  }
}

// No stall: a pass less than a second late is only late.
TEST(WriteLoop, APassLessThanASecondLateIsNoStall) {
  FakeStore store({{"IORSH_AI_1", 'D'}});
  LoopRun run;
  run.script[3] = [&] { run.clock.advance(990ms); };
  run.script[5] = [&] { run.ctrl_c = true; };
  log_to_stderr();
  ::testing::internal::CaptureStderr();
  run.go(store);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("nothing was sampled"), std::string::npos);
}

TEST(SignalSelection, NamesAndAggregation) {
  for (const char* yes : {"IORSH_", "IORSH_AI", "IORSH_x", "MEMSH_M_F", "MEMSH_M_Fxyz", "MEMSH_G_Operation"}) {
    EXPECT_TRUE(is_selected(yes)) << yes;
  }
  for (const char* no : {"IORSH_watchdog", "IORSH_IORConnectIndikator", "MEMSH_G_Operation2", "MEMSH_M_E", "iorsh_AI",
                         "IORSH", "MEMSH_G_Operatio"}) {
    EXPECT_FALSE(is_selected(no)) << no;
  }
  for (const char* yes : {"IORSH_AI", "IORSH_AI_1", "IORSH_AO7", "IORSH_LastData", "IORSH_LastContact"}) {
    EXPECT_TRUE(is_analog(yes)) << yes;
  }
  for (const char* no : {"IORSH_A", "IORSH_LastData2", "IORSH_DI_1", "MEMSH_AI_1"}) {
    EXPECT_FALSE(is_analog(no)) << no;
  }
}

}  // namespace
}  // namespace tidemark
