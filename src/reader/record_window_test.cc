#include "reader/record_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "reader/find_interesting_files.h"
#include "reader/window_rule.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using namespace tidemark::testing;

size_t open_fds() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

std::vector<double> times(const std::vector<Record>& records) {
  std::vector<double> t;
  for (const auto& r : records) t.push_back(get_t(r));
  return t;
}

class RecordStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // B's clock goes back after its header.
    write_history_file(dir_ / "a", {header_at(0), value_at(20, 1), value_at(40, 2), footer_at(59)});
    write_history_file(dir_ / "b", {header_at(60), value_at(10, 3), value_at(80, 4), footer_at(119)});
    write_history_file(dir_ / "c", {header_at(120), footer_at(179)});
  }
  std::vector<std::string> files() const { return {dir_ / "a", dir_ / "b", dir_ / "c"}; }

  TempDir dir_;
};

TEST_F(RecordStreamTest, WindowDropsUntilTheFirstPassAndEndsAtUntil) {
  const struct {
    std::optional<double> since, until;
    std::vector<double> output;
    size_t files_left;  // never opened
  } cases[] = {
      {{}, {}, {0, 20, 40, 59, 60, 10, 80, 119, 120, 179}, 0},
      {30, {}, {40, 59, 60, 10, 80, 119, 120, 179}, 0},
      {40, {}, {40, 59, 60, 10, 80, 119, 120, 179}, 0},  // inclusive
      {30, 70, {40, 59, 60, 10}, 1},
      {{}, 60, {0, 20, 40, 59}, 1},  // exclusive, ended by B's header
      {{}, 0, {}, 2},
      {200, {}, {}, 0},
      {70, 30, {}, 1},  // 80 passes since, fails until
  };
  for (const auto& c : cases) {
    RecordWindow window(ManyRecordReader(files(), false, "test"), c.since, c.until);
    std::vector<Record> got;
    const size_t fds = open_fds();
    while (auto r = window.next()) {
      EXPECT_LE(open_fds(), fds + 1) << "more than one file open";
      got.push_back(std::move(*r));
    }
    EXPECT_FALSE(window.next().has_value());
    EXPECT_EQ(times(got), c.output) << c.since.value_or(-1) << " " << c.until.value_or(-1);
    EXPECT_EQ(window.records().files_left(), c.files_left);
  }
}

TEST_F(RecordStreamTest, ManyRecordReaderGoesOnAfterAFileThatFails) {
  write_file(dir_ / "junk", "not xz at all");
  write_file(dir_ / "empty", "");
  ManyRecordReader reader({dir_ / "junk", dir_ / "c", dir_ / "empty", dir_ / "a"}, false, "test");
  std::vector<Record> got;
  while (auto r = reader.next()) got.push_back(std::move(*r));
  EXPECT_EQ(times(got), (std::vector<double>{120, 179, 0, 20, 40, 59}));
  EXPECT_FALSE(reader.next().has_value());
}

TEST_F(RecordStreamTest, SelectionByFirstRecord) {
  std::filesystem::create_directory(dir_ / "sub");
  write_file(dir_ / "junk", "not xz at all");
  const std::vector<std::string> all = {dir_ / "junk",    dir_ / "a", dir_ / "sub",
                                        dir_ / "missing", dir_ / "b", dir_ / "c"};
  const struct {
    std::optional<double> since, until;
    std::vector<std::string> selected;
  } cases[] = {
      {{}, {}, {dir_ / "a", dir_ / "b", dir_ / "c"}},
      {30, {}, {dir_ / "b", dir_ / "c"}},
      {60, 60, {dir_ / "b"}},  // both bounds inclusive for the first record
      {{}, 59, {dir_ / "a"}},  // b starts after until: the scan stops
      {70, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_interesting_files(all, {c.since, c.until}, "test"), c.selected);
  }
  // Files named by the user keep their order: the scan stops at the first
  // that starts after until, whatever follows. A directory's files are
  // taken in start order, whatever their names.
  Selection named{std::nullopt, 100.0};
  named.named = true;
  EXPECT_EQ(find_interesting_files({dir_ / "c", dir_ / "a"}, named, "test"), std::vector<std::string>{});
  EXPECT_EQ(find_interesting_files({dir_ / "c", dir_ / "a"}, {std::nullopt, 100.0}, "test"),
            std::vector<std::string>{dir_ / "a"});
}

size_t running_threads() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

/// The threads running now, counted after one thread was started and joined:
/// a sanitizer's runtime starts a helper thread of its own with the first
/// thread, which must not be taken for a read-ahead thread.
size_t baseline_threads() {
  std::thread([] {}).join();
  return running_threads();
}

/// Waits a little for threads that were joined to leave /proc.
size_t running_threads_settled(size_t expected) {
  for (int i = 0; i < 100 && running_threads() > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return running_threads();
}

/// A header at `start`, `n` records one second apart that compress poorly
/// enough to fill the read-ahead queue many times over, and a footer.
std::vector<Record> big_file(double start, int n) {
  std::vector<Record> r = {header_at(start)};
  for (int i = 1; i <= n; ++i) {
    const double t = start + i;
    r.push_back(i % 3 ? value_at(t, i * 7919 % 100003) : range_at(t, -i * 0.37, i * 1.13 + 1.0 / i));
  }
  r.push_back(footer_at(start + n + 1));
  return r;
}

/// Every record one reader gives, and the error that ended them.
std::pair<std::vector<Record>, std::string> read_all(const std::string& path, RecordReader::Mode mode) {
  auto opened = RecordReader::open(path, Encoding::kXz, mode);
  EXPECT_TRUE(opened.reader) << path;
  std::vector<Record> got;
  for (;;) {
    DecodeResult r = opened.reader->next();
    if (!r.record) return {std::move(got), r.error};
    got.push_back(std::move(*r.record));
  }
}

TEST(ReadAheadStream, DamagedAndCutFilesGiveWhatTheDirectReaderGives) {
  TempDir dir;
  const auto a = big_file(0, 12000);
  const auto b = big_file(100000, 12000);
  const auto c = big_file(200000, 12000);
  write_history_file(dir / "a", a);
  std::string damaged = xz_compress(msgpack_bytes(b));
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  write_file(dir / "b.damaged", damaged);
  const std::string whole = xz_compress(msgpack_bytes(c));
  write_file(dir / "c.cut", whole.substr(0, whole.size() * 2 / 3));
  write_file(dir / "d.notxz", std::string(100000, 'x'));
  write_history_file(dir / "e", c);

  const std::vector<std::string> files = {dir / "a", dir / "b.damaged", dir / "c.cut", dir / "d.notxz", dir / "e"};
  std::string expected;
  for (const auto& f : files) {
    const auto direct = read_all(f, RecordReader::Mode::kDirect);
    const auto ahead = read_all(f, RecordReader::Mode::kReadAhead);
    EXPECT_EQ(json_lines(ahead.first), json_lines(direct.first)) << f;
    EXPECT_EQ(ahead.second, direct.second) << f;
    expected += json_lines(direct.first);
  }
  EXPECT_EQ(json_lines(read_all(dir / "a", RecordReader::Mode::kReadAhead).first), json_lines(a));

  // The same files as one stream: damage in the middle of a run ends only its file.
  const size_t threads = baseline_threads();
  ManyRecordReader reader(files, false, "test");
  std::vector<Record> got;
  while (auto r = reader.next()) {
    if (got.size() % 1000 == 0) {
      EXPECT_LE(running_threads(), threads + 1);
    }
    got.push_back(std::move(*r));
  }
  EXPECT_EQ(json_lines(got), expected);
  EXPECT_EQ(running_threads_settled(threads), threads);
}

TEST(ReadAheadStream, AWindowEndingInsideAFileOpensNothingAfterIt) {
  TempDir dir;
  write_history_file(dir / "x", big_file(0, 12000));
  write_history_file(dir / "y", big_file(50000, 1000));
  write_history_file(dir / "z", big_file(60000, 1000));
  const size_t fds = open_fds();
  const size_t threads = baseline_threads();
  {
    RecordWindow window(ManyRecordReader({dir / "x", dir / "y", dir / "z"}, false, "test"), 100.0, 5000.0);
    size_t n = 0;
    while (auto r = window.next()) {
      if (n++ % 500 == 0) {
        EXPECT_LE(open_fds(), fds + 1) << "more than one file open";
        EXPECT_LE(running_threads(), threads + 1);
      }
    }
    EXPECT_EQ(n, 4900u);
    EXPECT_EQ(window.records().files_left(), 2u);
    // The thread still reads ahead in x; y is never opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(open_fds(), fds + 1);
    EXPECT_FALSE(window.next().has_value());
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(running_threads_settled(threads), threads) << "the read-ahead thread outlives the stream";
}

}  // namespace
}  // namespace tidemark::reader

namespace tidemark::reader {
namespace {

TEST(ManyRecordReaderDeathTest, ASelectedFileThatCannotBeOpenedIsFatal) {
  EXPECT_EXIT(
      {
        ManyRecordReader reader({"/nonexistent/signals.msgpack.xz"}, false, "test");
        reader.next();
      },
      ::testing::ExitedWithCode(101),
      R"(panicked at 'failed to open "/nonexistent/signals.msgpack.xz": No such file or directory')");
}

}  // namespace
}  // namespace tidemark::reader

namespace tidemark::reader {

// The rule as a caller that is handed its records pushes them: the same
// cuts as the pulled window above, a clock set back inside the window kept.
TEST(WindowRule, PlacesEachPushedRecordAsTheWindowCutsIt) {
  using P = WindowRule::Place;
  struct Case {
    const char* what;
    std::optional<double> since, until;
    std::vector<double> times;
    std::vector<P> want;
  };
  const Case cases[] = {
      {"early until the first record at since",
       10,
       20,
       {5, 9, 10, 8, 15},
       {P::kEarly, P::kEarly, P::kInside, P::kInside, P::kInside}},
      {"until ends it, and it stays ended", 10, 20, {12, 20, 13}, {P::kInside, P::kEnded, P::kEnded}},
      {"no bounds: everything inside", std::nullopt, std::nullopt, {1, 0, 1e12}, {P::kInside, P::kInside, P::kInside}},
      {"a record past until before any inside", 10, 20, {5, 25, 15}, {P::kEarly, P::kEnded, P::kEnded}},
  };
  for (const Case& c : cases) {
    WindowRule rule(c.since, c.until);
    std::vector<P> got;
    for (double t : c.times) got.push_back(rule.place(t));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(rule.ended(), c.want.back() == P::kEnded) << c.what;
  }
  WindowRule cut(0, 100);
  EXPECT_EQ(cut.place(1), P::kInside);
  cut.end();
  EXPECT_EQ(cut.place(2), P::kEnded);
}

}  // namespace tidemark::reader
