// The reader end to end: which files it selects, the interval window, files
// that are damaged, cut short or not history files at all, and its output
// when standard output fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double k1000 = 1714557600.0;  // 2024-05-01T10:00:00 UTC

/// A time `minutes` after 10:00.
double at(double minutes) { return k1000 + 60 * minutes; }

/// Records of one file: a header at `start`, values at the given minutes, a footer.
std::vector<Record> file_records(double start, const std::vector<double>& values, double end) {
  std::vector<Record> r = {header_at(at(start))};
  int v = 0;
  for (const double m : values) r.push_back(value_at(at(m), ++v));
  r.push_back(footer_at(at(end)));
  return r;
}

/// Output lines of the records at the given minutes, looked up by time.
std::string lines_at(const std::map<double, Record>& by_minute, const std::vector<double>& minutes) {
  std::vector<Record> records;
  for (const double m : minutes) records.push_back(by_minute.at(m));
  return json_lines(records);
}

TEST(TidescanStream, WindowCases) {
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir);
  // Files A, B and C start at 10:00, 11:00 and 12:00; the names sort in that order.
  const std::vector<std::pair<std::string, std::vector<Record>>> files = {
      {"signals.2024-05-01_12-00-00.msgpack.xz", file_records(0, {20, 40}, 59)},
      {"signals.2024-05-01_13-00-00.msgpack.xz", file_records(60, {80, 100}, 119)},
      {"signals.2024-05-01_14-00-00.msgpack.xz", file_records(120, {140}, 179)},
  };
  std::map<double, Record> by_minute;
  for (const auto& [name, records] : files) {
    write_history_file(dir + "/" + name, records);
    for (const auto& r : records) by_minute.emplace((get_t(r) - k1000) / 60, r);
  }
  const std::vector<double> all = {0, 20, 40, 59, 60, 80, 100, 119, 120, 140, 179};

  const struct {
    std::vector<std::string> args;
    std::vector<double> output;  // minutes of the records printed
    std::vector<int> selected;   // files after filter
  } cases[] = {
      {{}, all, {0, 1, 2}},
      // A started before since: dropped with its later records; C starts after until.
      {{"--since", "2024-05-01T10:30", "--until", "2024-05-01T11:30"}, {60, 80}, {1}},
      // A file that starts at since is selected and its header is printed.
      {{"--since", "2024-05-01T11:00"}, {60, 80, 100, 119, 120, 140, 179}, {1, 2}},
      // B starts exactly at until: selected, but its header ends the stream.
      {{"--until", "2024-05-01 11:00"}, {0, 20, 40, 59}, {0, 1}},
      // The upper bound is exclusive inside a file too.
      {{"--until", "2024-05-01T11:20"}, {0, 20, 40, 59, 60}, {0, 1}},
      {{"--since", "2024-05-01", "--until", "2024-05-01T10:20:00"}, {0}, {0}},
      // since later than until.
      {{"--since", "2024-05-01T11:30", "--until", "2024-05-01T10:30"}, {}, {}},
      // Bounds before and after everything.
      {{"--since", "2024-04-30", "--until", "2024-05-02"}, all, {0, 1, 2}},
      {{"--since", "2024-05-02"}, {}, {}},
      {{"--until", "2024-05-01"}, {}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const size_t before = read_file(root.log_file("tidescan")).size();
    const auto r = run(root.command("tidescan", c.args));
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, lines_at(by_minute, c.output)) << label;
    std::string selected = "files after filter: [";
    for (size_t i = 0; i < c.selected.size(); ++i) {
      selected += (i ? ", \"" : "\"") + dir + "/" + files[c.selected[i]].first + "\"";
    }
    selected += "]\n";
    EXPECT_TRUE(contains(read_file(root.log_file("tidescan")).substr(before), selected))
        << label << "\nwanted " << selected << read_file(root.log_file("tidescan")).substr(before);
  }
}

TEST(TidescanStream, NamedFilesKeepTheirOrderAndClockSetBackPasses) {
  QelboxRoot root;
  const auto a = file_records(0, {20}, 59);
  const auto c = file_records(120, {140}, 179);
  // After the first record at or after since, earlier times pass.
  const auto d = file_records(66, {70, 50, 80}, 90);
  write_history_file(root / "a.msgpack.xz", a);
  write_history_file(root / "c.msgpack.xz", c);
  write_history_file(root / "d.msgpack.xz", d);

  auto r = run(root.command("tidescan", {"c.msgpack.xz", "a.msgpack.xz"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(c) + json_lines(a));

  // C starts after until: the scan stops there, and A after it is dropped too.
  r = run(root.command("tidescan", {"c.msgpack.xz", "a.msgpack.xz", "--until", "2024-05-01T11:00"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  r = run(root.command("tidescan", {"d.msgpack.xz", "--since", "2024-05-01T11:06"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(d));
}

/// How many of the lines of `records` the output `out` starts with at `pos`;
/// `pos` moves past them.
size_t take_prefix(const std::string& out, size_t& pos, const std::vector<Record>& records) {
  size_t n = 0;
  for (const auto& r : records) {
    const std::string line = json_lines({r});
    if (out.compare(pos, line.size(), line) != 0) break;
    pos += line.size();
    ++n;
  }
  return n;
}

std::vector<Record> many_records(double start, int n) {
  std::vector<Record> r = {header_at(at(start))};
  for (int i = 1; i <= n; ++i) {
    r.push_back(i % 2 ? value_at(at(start) + i, i) : range_at(at(start) + i, -i * 0.37, i * 1.13));
  }
  r.push_back(footer_at(at(start) + n + 1));
  return r;
}

TEST(TidescanStream, DamagedAndTruncatedFilesEndQuietlyAndTheNextFollows) {
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir);
  const auto a = many_records(0, 100);
  const auto b = many_records(10, 5000);
  const auto c = many_records(20, 5000);
  const auto d = many_records(30, 100);
  const auto e = many_records(40, 100);
  write_history_file(dir + "/signals.a.msgpack.xz", a);
  std::string damaged = xz_compress(msgpack_bytes(b));
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  write_file(dir + "/signals.b.msgpack.xz", damaged);
  const std::string whole_c = xz_compress(msgpack_bytes(c));
  write_file(dir + "/signals.c.msgpack.xz", whole_c.substr(0, whole_c.size() / 2));
  // Sound xz with a value among the records that is no record: passed over.
  write_file(dir + "/signals.d.msgpack.xz",
             xz_compress(msgpack_bytes({d[0], d[1], d[2]}) + "\x05" + msgpack_bytes({d[3], d[4]})));
  write_history_file(dir + "/signals.e.msgpack.xz", e);

  const auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  size_t pos = 0;
  EXPECT_EQ(take_prefix(r.out, pos, a), a.size());
  const size_t from_b = take_prefix(r.out, pos, b);
  EXPECT_GT(from_b, 1u);
  EXPECT_LT(from_b, b.size());
  const size_t from_c = take_prefix(r.out, pos, c);
  EXPECT_GT(from_c, 1u);
  EXPECT_LT(from_c, c.size());
  EXPECT_EQ(take_prefix(r.out, pos, d), 5u);
  EXPECT_NE(r.err.find("signals.d.msgpack.xz\": passed over 1 value that is no record of any kind"), std::string::npos)
      << r.err;
  EXPECT_EQ(take_prefix(r.out, pos, e), e.size());
  EXPECT_EQ(pos, r.out.size()) << "unexpected output at byte " << pos;
}

TEST(TidescanStream, FilesWithoutAFirstRecordAreSkippedWithADebugLine) {
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir + "/signals.2024-05-01_11-30-00.archive");
  const auto first = file_records(0, {20}, 59);
  const auto second = file_records(120, {140}, 179);
  write_history_file(dir + "/signals.2024-05-01_10-00-00.msgpack.xz", first);
  write_history_file(dir + "/signals.2024-05-01_12-00-00.msgpack.xz", second);
  // A recording in progress: the work file and the start of its xz stream.
  const auto third = file_records(180, {181}, 182);
  write_file(dir + "/signals.2024-05-01_13-00-00.msgpack", msgpack_bytes(third));
  write_file(dir + "/signals.2024-05-01_13-00-00.msgpack.xz", xz_compress(msgpack_bytes(third)).substr(0, 12));
  write_file(dir + "/signals.2024-05-01_11-00-00.jsons.xz", xz_compress(json_lines(first)));
  write_file(dir + "/notes.txt", "not a history file\n");
  write_file(dir + "/empty", "");
  write_file(dir + "/bad-\xff-name.msgpack.xz", xz_compress(msgpack_bytes(first)));

  auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(first) + json_lines(second));
  const std::string log = read_file(root.log_file("tidescan"));
  for (const char* name :
       {"empty", "notes.txt", "signals.2024-05-01_11-00-00.jsons.xz", "signals.2024-05-01_11-30-00.archive",
        "signals.2024-05-01_13-00-00.msgpack", "signals.2024-05-01_13-00-00.msgpack.xz"}) {
    EXPECT_TRUE(contains(log, "[DEBUG] (1) tidescan: skipping \"" + dir + "/" + name + "\": ")) << name << "\n" << log;
  }
  EXPECT_TRUE(contains(log, "[WARN] skipping \"" + dir + "/bad-\\x{ff}-name.msgpack.xz\": its name is not valid UTF-8"))
      << log;

  // A missing file named on the command line is skipped the same way.
  r = run(root.command("tidescan", {dir + "/signals.2024-05-01_10-00-00.msgpack.xz", "missing.msgpack.xz",
                                    dir + "/signals.2024-05-01_12-00-00.msgpack.xz"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json_lines(first) + json_lines(second));
  EXPECT_TRUE(contains(read_file(root.log_file("tidescan")),
                       "skipping \"missing.msgpack.xz\": cannot open it: No such file or directory"));
}

// A reader of the output that goes away ends the run quietly after complete
// lines (status 0, as `tidescan | head` expects); any other failed write of
// standard output is fatal.
TEST(TidescanStream, FailedWriteToStdoutIsFatalAfterCompleteLines) {
  QelboxRoot root;
  const auto records = many_records(0, 20000);
  write_history_file(root / "big.msgpack.xz", records);
  const std::string expected = json_lines(records);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto cmd = root.command("tidescan", {"big.msgpack.xz"});
  cmd.stdout_fd = fds[1];
  Process p(cmd);
  ::close(fds[1]);
  std::string got(100000, '\0');
  size_t n = 0;
  while (n < got.size()) {
    const ssize_t k = ::read(fds[0], got.data() + n, got.size() - n);
    ASSERT_GT(k, 0);
    n += static_cast<size_t>(k);
  }
  ::close(fds[0]);  // the reading program ends
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(got, expected.substr(0, got.size()));
  EXPECT_FALSE(contains(read_file(root.log_file("tidescan")), "panicked")) << read_file(root.log_file("tidescan"));

  // A full device: nothing gets out, the same fatal end.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  cmd.stdout_fd = full;
  Process q(cmd);
  ::close(full);
  EXPECT_EQ(q.wait(), 101);
  EXPECT_TRUE(contains(read_file(root.log_file("tidescan")),
                       "panicked at 'failed printing to stdout: No space left on device'"));
}

TEST(TidescanStream, FailedWriteEndsTheRunWhileTheNextPiecesAreReadAhead) {
  QelboxRoot root;
  const std::string dir = root.history_dir();
  std::filesystem::create_directories(dir);
  // Three files far larger than what is read ahead of the output.
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const auto records = many_records(100 * i, 20000);
    write_history_file(dir + "/signals.2024-05-01_1" + std::to_string(i) + "-00-00.msgpack.xz", records);
    expected += json_lines(records);
  }
  const size_t first_file = expected.size() / 3;
  // The reading end goes away early in the first file, late in it, and in the second.
  for (const size_t wanted : {size_t{1}, first_file - 1000, first_file + 50000}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto cmd = root.command("tidescan", {});
    cmd.stdout_fd = fds[1];
    Process p(cmd);
    ::close(fds[1]);
    std::string got(wanted, '\0');
    size_t n = 0;
    while (n < got.size()) {
      const ssize_t k = ::read(fds[0], got.data() + n, got.size() - n);
      ASSERT_GT(k, 0);
      n += static_cast<size_t>(k);
    }
    ::close(fds[0]);
    EXPECT_EQ(p.wait(), 0) << wanted;
    EXPECT_EQ(got, expected.substr(0, got.size()));
  }
  EXPECT_FALSE(contains(read_file(root.log_file("tidescan")), "panicked"));

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto cmd = root.command("tidescan", {});
  cmd.stdout_fd = full;
  Process q(cmd);
  ::close(full);
  EXPECT_EQ(q.wait(), 101);
  EXPECT_TRUE(contains(read_file(root.log_file("tidescan")),
                       "panicked at 'failed printing to stdout: No space left on device'"));
}

}  // namespace
}  // namespace tidemark::testing
