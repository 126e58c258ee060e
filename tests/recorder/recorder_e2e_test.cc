// The recorder as a program, beside the simulator or beside a region whose
// values the test sets: files and their stages on disk, the xz container,
// the records of each file, and the ways a file is closed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "record/codec.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

// Every record of `bytes`; fails the test unless they end exactly at the end.
std::vector<Record> decode_all(const std::string& bytes) {
  StringSource src(bytes);
  RecordDecoder dec(src);
  std::vector<Record> out;
  for (;;) {
    auto r = dec.decode_msgpack();
    if (!r.record) break;
    out.push_back(std::move(*r.record));
  }
  size_t encoded = 0;
  for (const auto& r : out) encoded += encode_msgpack(r).size();
  EXPECT_EQ(encoded, bytes.size()) << "bytes after the last complete record";
  return out;
}

std::vector<Record> records_of(const std::string& xz_path) { return decode_all(xz_decompress(read_file(xz_path))); }

const std::regex kFinished(R"(signals\.\d{14}(_\d{3})?\.msgpack\.xz)");

std::vector<std::string> finished_files(const QelboxRoot& root) {
  std::vector<std::string> out;
  for (const auto& n : history_list(root.history_dir())) {
    if (std::regex_match(n, kFinished)) out.push_back(root.history_dir() + "/" + n);
  }
  return out;
}

// Sets the 8 data bytes of record `index` of the region (a "D" item).
void set_double(const QelboxRoot& root, size_t index, double v) {
  const int fd = ::shm_open(("/" + root.shm()).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, &v, sizeof v, static_cast<off_t>(index * 328 + 264)), 8);
  ::close(fd);
}

// A recorder process; its log file is read from where this run's lines begin.
class Recorder {
 public:
  Recorder(const QelboxRoot& root, std::vector<std::string> args = {})
      : root_(root), log_start_(read_file(root.log_file()).size()) {
    p_ = std::make_unique<Process>(root.command("tidemark", std::move(args)));
  }
  std::string log() const { return read_file(root_.log_file()).substr(log_start_); }
  // Waits until the log holds `part` at least `n` times.
  void wait_for(const std::string& part, size_t n = 1) {
    ASSERT_TRUE(wait_until([&] { return count(log(), part) >= n || !p_->running(); }, 60s)) << "no " << part << " in\n"
                                                                                            << log();
    ASSERT_GE(count(log(), part), n) << "recorder ended early:\n" << log() << p_->err();
  }
  void stop(int sig) {
    p_->signal(sig);
    ASSERT_EQ(p_->wait(), 0) << p_->err();
  }
  int wait() { return p_->wait(); }
  Process& process() { return *p_; }

 private:
  const QelboxRoot& root_;
  size_t log_start_;
  std::unique_ptr<Process> p_;
};

const std::string kOpen = "open_and_init_files ";

// Beside the simulator: two files (one rotation, then SIGTERM). While a file
// is open only its two work files exist; each finished file is a valid xz
// file holding exactly the bytes of its work file; each file starts and ends
// with a snapshot of every signal, and the second carries on from the first.
TEST(Recorder, FilesBesideTheSimulator) {
  QelboxRoot root;
  std::filesystem::remove(root / "iorsh.mem");
  std::filesystem::remove(root / "memsh.mem");
  ASSERT_EQ(run(root.command("tidesim", {"init"})).status, 0);
  Process sim(root.command("tidesim", {"run", "--seed", "7"}));
  ASSERT_TRUE(wait_until([&] { return contains(sim.out(), "publishing"); })) << sim.err();

  Recorder rec(root);
  rec.wait_for(kOpen);
  const std::string log = rec.log();
  ASSERT_TRUE(contains(log, "[DEBUG] (1) tidemark: creating " + root.history_dir() + "\n")) << log;
  const std::smatch m = [&] {
    std::smatch out;
    std::regex_search(log, out, std::regex(kOpen + "(.*)\n"));
    return out;
  }();
  const std::string b1 = m[1];
  ASSERT_TRUE(std::regex_match(b1, std::regex(root.history_dir() + R"(/signals\.\d{14}\.msgpack)")));
  const std::string name1 = b1.substr(root.history_dir().size() + 1);
  EXPECT_EQ(history_list(root.history_dir()), (std::vector<std::string>{name1 + ".xz_", name1 + "_"}));
  // A hard link keeps every byte of the work file after the recorder removes it.
  std::filesystem::create_hard_link(b1 + "_", root / "work1");
  ASSERT_TRUE(wait_until([&] { return read_file(b1 + "_").size() > 20000; }));

  write_file(root / "rotate", "");
  rec.wait_for(kOpen, 2);
  const std::string b2 = [&] {
    const auto all = rec.log();
    const size_t at = all.rfind(kOpen) + kOpen.size();
    return all.substr(at, all.find('\n', at) - at);
  }();
  std::filesystem::create_hard_link(b2 + "_", root / "work2");
  ASSERT_TRUE(wait_until([&] { return read_file(b2 + "_").size() > 20000; }));
  rec.stop(SIGTERM);
  const std::string end_log = rec.log();
  for (const std::string& part :
       std::vector<std::string>{"[INFO] forced rotation, will close\n", "tidemark: close_files " + b1 + "\n",
                                "[INFO] renaming " + b1 + ".xz_ to " + b1 + ".xz\n", "[INFO] removing " + b1 + "_\n",
                                "[INFO] ctrl-c detected\n", "[INFO] renaming " + b2 + ".xz_ to " + b2 + ".xz\n"}) {
    EXPECT_TRUE(contains(end_log, part)) << part;
  }
  EXPECT_FALSE(contains(end_log, "[WARN]")) << end_log;
  EXPECT_EQ(finished_files(root), (std::vector<std::string>{b1 + ".xz", b2 + ".xz"}));
  EXPECT_EQ(history_list(root.history_dir()).size(), 2u);

  std::vector<std::vector<Record>> files;
  for (const auto& [b, work] : {std::pair(b1, root / "work1"), std::pair(b2, root / "work2")}) {
    Command t;
    t.argv = {"/usr/bin/xz", "-t", b + ".xz"};
    EXPECT_EQ(run(t).status, 0) << b;
    const std::string bytes = xz_decompress(read_file(b + ".xz"));
    EXPECT_EQ(bytes, read_file(work)) << b;
    files.push_back(decode_all(bytes));
  }

  // Header keys, then a forced snapshot of every signal in key order at open
  // and at close, the footer last.
  for (const auto& recs : files) {
    const auto& h = std::get<HeaderRecord>(recs.front());
    ASSERT_GT(recs.size(), 2 * h.keys.size() + 2);
    for (size_t i = 0; i < h.keys.size(); ++i) {
      for (const Record& r : {recs[1 + i], recs[recs.size() - 1 - h.keys.size() + i]}) {
        const bool is_range = std::holds_alternative<RangeRecord>(r);
        const auto& k = is_range ? std::get<RangeRecord>(r).k : std::get<ValueRecord>(r).k;
        EXPECT_EQ(k, h.keys[i]);
        EXPECT_EQ(is_range ? std::get<RangeRecord>(r).reason == RangeReason::Forced
                           : std::get<ValueRecord>(r).reason == ValueReason::Forced,
                  true);
        EXPECT_EQ(is_range, std::count(h.aggregated_keys.begin(), h.aggregated_keys.end(), k) == 1);
      }
    }
    EXPECT_TRUE(std::holds_alternative<FooterRecord>(recs.back()));
    EXPECT_EQ(get_t(recs.back()), get_t(recs[recs.size() - 2]));
  }

  // Across the rotation: value signals carry v_prev and t_prev over; each
  // analog range starts where the previous file's closing range ended.
  const auto& h = std::get<HeaderRecord>(files[0].front());
  const size_t n = h.keys.size();
  const double footer_t = get_t(files[0].back());
  for (size_t i = 0; i < n; ++i) {
    const Record& last = files[0][files[0].size() - 1 - n + i];
    const Record& first = files[1][1 + i];
    if (const auto* v = std::get_if<ValueRecord>(&first)) {
      EXPECT_EQ(v->v_prev, std::get<ValueRecord>(last).v);
      EXPECT_EQ(v->t_prev, footer_t);
    } else {
      const auto& r = std::get<RangeRecord>(first);
      EXPECT_EQ(r.t_prev, footer_t);
      EXPECT_EQ(r.min, r.max) << r.k;  // one sample: the closing pass's
    }
  }
  // The very first records of the run have nothing before them.
  for (size_t i = 0; i < n; ++i) {
    if (const auto* v = std::get_if<ValueRecord>(&files[0][1 + i])) {
      EXPECT_EQ(v->v_prev, std::nullopt);
      EXPECT_EQ(v->t_prev, std::nullopt);
    } else {
      EXPECT_EQ(std::get<RangeRecord>(files[0][1 + i]).t_prev, std::nullopt);
    }
  }
  sim.signal(SIGINT);
  EXPECT_EQ(sim.wait(), 0);
}

// Which items become signals and which of them are aggregated.
TEST(Recorder, SelectionEdgeCases) {
  const std::string iorsh =
      "=D\nwatchdog=B\nIORConnectIndikator=B\nAI=D\nAO_1=L\nLastData=D\nLastContact=D\n"
      "LastDataX=D\nDI_1=B\n";
  const std::string memsh = "G_Operation=W\nG_Operation2=W\nM_F=B\nM_Fxyz=D\nM_E=B\n";
  const std::vector<std::string> keys = {
      "IORSH_",          "IORSH_AI",   "IORSH_AO_1",        "IORSH_LastData", "IORSH_LastContact",
      "IORSH_LastDataX", "IORSH_DI_1", "MEMSH_G_Operation", "MEMSH_M_F",      "MEMSH_M_Fxyz"};
  const std::vector<std::string> analog = {"IORSH_AI", "IORSH_AO_1", "IORSH_LastData", "IORSH_LastContact"};
  for (const bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    QelboxRoot root(iorsh, memsh);
    std::vector<std::string> args = {"--log-level", "trace"};
    if (disable) args.push_back("--disable-aggregation");
    Recorder rec(root, args);
    rec.wait_for(kOpen);
    rec.stop(SIGHUP);
    const auto files = finished_files(root);
    ASSERT_EQ(files.size(), 1u);
    const auto recs = records_of(files[0]);
    const auto& h = std::get<HeaderRecord>(recs.at(0));
    EXPECT_EQ(h.keys, keys);
    EXPECT_EQ(h.aggregated_keys, disable ? std::vector<std::string>{} : analog);
    const std::string err = rec.process().err();
    EXPECT_TRUE(contains(err, "] siginfos:\n"));
    for (const auto& k : keys) {
      const bool agg = !disable && std::count(analog.begin(), analog.end(), k) == 1;
      EXPECT_TRUE(contains(err, fmt::format("] k: {} do_aggregation: {}\n", k, agg))) << k;
    }
    EXPECT_TRUE(contains(err, "] REC Header(HeaderRecord { type_: \"header\", "));
    EXPECT_TRUE(contains(err, "] REC Footer(FooterRecord { type_: \"footer\", "));
  }
}

// A constant analog signal: after the forced cut at open, ranges end by
// timeout after more than 0.1, 0.2, 0.4, ... s. Then a step: exactly one
// "over_max", and the new level goes on by timeout.
TEST(Recorder, ConstantSignalTimeoutsThenOneStep) {
  QelboxRoot root("AI_1=D\n", "");
  Recorder rec(root);
  rec.wait_for(kOpen);
  // 0.1 + 0.2 + ... + 3.2 = 6.3 s: wait for the work file to show six timeouts.
  const std::string work = rec.log().substr(rec.log().find(kOpen) + kOpen.size());
  const std::string b = work.substr(0, work.find('\n'));
  ASSERT_TRUE(wait_until([&] { return count(read_file(b + "_"), "timeout") >= 6; }, 60s));
  set_double(root, 0, 5.0);
  ASSERT_TRUE(wait_until([&] { return count(read_file(b + "_"), "timeout") >= 8; }, 60s));
  rec.stop(SIGINT);

  const auto recs = records_of(b + ".xz");
  std::vector<RangeRecord> ranges;
  for (const auto& r : recs) {
    if (const auto* x = std::get_if<RangeRecord>(&r)) ranges.push_back(*x);
  }
  ASSERT_GE(ranges.size(), 10u);
  EXPECT_EQ(ranges.front().reason, RangeReason::Forced);
  EXPECT_EQ(ranges.back().reason, RangeReason::Forced);
  size_t over_max = 0;
  double timeout = 0.1;
  for (size_t i = 1; i + 1 < ranges.size(); ++i) {
    const RangeRecord& r = ranges[i];
    ASSERT_TRUE(r.t_prev.has_value());
    EXPECT_EQ(*r.t_prev, ranges[i - 1].t) << i;  // ranges follow one another
    if (r.reason == RangeReason::OverMax) {
      ++over_max;
      EXPECT_EQ(r.max, RecordNum::Float(0.0));  // the range that the step ended
      EXPECT_EQ(ranges[i + 1].min, RecordNum::Float(5.0));
      timeout = 0.1;
      continue;
    }
    ASSERT_EQ(r.reason, RangeReason::Timeout) << i;
    EXPECT_GT(r.t - *r.t_prev, timeout) << i;
    EXPECT_EQ(r.min, r.max);
    timeout = std::min(2 * timeout, 10.0);
  }
  EXPECT_EQ(over_max, 1u);
}

// "quit" closes the file like a stop signal (closing snapshot and footer) and
// ends the run; a stale "quit" at start is removed and does not.
TEST(Recorder, QuitFileEndsTheRunAfterTheClosingSnapshot) {
  QelboxRoot root("AI_1=D\nDI_1=B\n", "G_Operation=W\n");
  write_file(root / "quit", "");
  Recorder rec(root);
  rec.wait_for(kOpen);
  EXPECT_TRUE(contains(rec.log(), "found stale signal file quit, removing it"));
  // The run goes on: a rotation still happens.
  write_file(root / "rotate", "");
  rec.wait_for(kOpen, 2);
  write_file(root / "quit", "please");
  EXPECT_EQ(rec.wait(), 0) << rec.process().err();
  const std::string log = rec.log();
  EXPECT_TRUE(contains(log, "tidemark::filesig: contents: please\n"));
  EXPECT_TRUE(contains(log, "[INFO] quit\n"));
  EXPECT_FALSE(contains(log, "ctrl-c detected"));
  const auto files = finished_files(root);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(history_list(root.history_dir()).size(), 2u);
  const auto recs = records_of(files[1]);
  ASSERT_GE(recs.size(), 8u);
  EXPECT_EQ(std::get<RangeRecord>(recs[recs.size() - 4]).reason, RangeReason::Forced);
  EXPECT_EQ(std::get<ValueRecord>(recs[recs.size() - 3]).reason, ValueReason::Forced);
  EXPECT_EQ(std::get<ValueRecord>(recs[recs.size() - 2]).reason, ValueReason::Forced);
  EXPECT_TRUE(std::holds_alternative<FooterRecord>(recs.back()));
}

// A control file that cannot be removed (a non-empty directory: even root
// cannot unlink it) is acted on once and then no longer watched.
TEST(Recorder, UndeletableRotateFileRotatesOnce) {
  QelboxRoot root("DI_1=B\n", "");
  Recorder rec(root);
  rec.wait_for(kOpen);
  std::filesystem::create_directories(root / "rotate/inside");
  rec.wait_for(kOpen, 2);
  rec.wait_for("failed to remove signal file rotate, removing it from list");
  // Several more watcher passes, then a quit: still only the one rotation.
  write_file(root / "quit", "");
  EXPECT_EQ(rec.wait(), 0);
  const std::string log = rec.log();
  EXPECT_EQ(count(log, "forced rotation, will close"), 1u);
  EXPECT_EQ(count(log, kOpen), 2u);
  EXPECT_EQ(finished_files(root).size(), 2u);
}

// A fixed file name in JSON: one file F.jsons in the working directory, no
// rotation, nothing in the history directory but the directory itself.
TEST(Recorder, FixedFileNameInJson) {
  QelboxRoot root("AI_1=D\nDI_1=B\n", "G_Operation=W\n");
  Recorder rec(root, {"--format", "json", "out"});
  rec.wait_for(kOpen);
  EXPECT_TRUE(contains(rec.log(), kOpen + "out.jsons\n"));
  EXPECT_TRUE(exists(root / "out.jsons_"));
  EXPECT_TRUE(exists(root / "out.jsons.xz_"));
  // The watcher sends "rotate" before "quit": the loop sees the request and
  // ignores it.
  write_file(root / "rotate", "");
  write_file(root / "quit", "");
  EXPECT_EQ(rec.wait(), 0);
  const std::string log = rec.log();
  EXPECT_FALSE(contains(log, "forced rotation"));
  EXPECT_FALSE(contains(log, "starting cleanup"));
  EXPECT_EQ(count(log, kOpen), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(root.history_dir()));
  EXPECT_TRUE(history_list(root.history_dir()).empty());
  EXPECT_FALSE(exists(root / "out.jsons_"));
  EXPECT_FALSE(exists(root / "out.jsons.xz_"));
  const auto l = lines(xz_decompress(read_file(root / "out.jsons.xz")));
  ASSERT_GE(l.size(), 8u);  // header, 3 forced, any timeouts, 3 forced, footer
  EXPECT_TRUE(std::regex_match(
      l[0],
      std::regex(
          R"(\{"type":"header","t":\d+\.\d+,"keys":\["IORSH_AI_1","IORSH_DI_1","MEMSH_G_Operation"\],"aggregated_keys":\["IORSH_AI_1"\]\})")))
      << l[0];
  EXPECT_TRUE(std::regex_match(
      l[1],
      std::regex(
          R"(\{"type":"range_float","k":"IORSH_AI_1","min":0\.0,"max":0\.0,"avg":0\.0,"reason":"forced","t":\d+\.\d+,"t_prev":null\})")))
      << l[1];
  EXPECT_TRUE(std::regex_match(
      l[2],
      std::regex(
          R"(\{"type":"value_integer","k":"IORSH_DI_1","v":0,"v_prev":null,"reason":"forced","t":\d+\.\d+,"t_prev":null\})")))
      << l[2];
  EXPECT_TRUE(contains(l[l.size() - 4], R"("reason":"forced")"));
  EXPECT_TRUE(contains(l[l.size() - 3], R"("reason":"forced")"));
  EXPECT_TRUE(contains(l[l.size() - 2], R"("reason":"forced")"));
  EXPECT_TRUE(std::regex_match(l.back(), std::regex(R"(\{"type":"footer","t":\d+\.\d+\})")));
}

}  // namespace
}  // namespace tidemark::testing
