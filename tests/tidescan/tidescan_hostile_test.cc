// The reader started and fed the way an operator or an attacker might:
// closed standard descriptors, FIFOs in the history directory and on the
// command line, damaged and missing files, an empty interval. Each set-up
// checks the exit status, what is said at Warn or Debug, what reaches
// standard output, and that no history file was changed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

constexpr double k1000 = 1714557600.0;  // 2024-05-01T10:00:00 UTC

/// A header at 10:00 + `start_minute`, `n` values a second apart, a footer.
std::vector<Record> file_records(double start_minute, int n) {
  const double t0 = k1000 + 60 * start_minute;
  std::vector<Record> r = {header_at(t0)};
  for (int i = 1; i <= n; ++i) r.push_back(value_at(t0 + i, i));
  r.push_back(footer_at(t0 + n + 1));
  return r;
}

/// The first `n` records of `records`.
std::vector<Record> first(const std::vector<Record>& records, size_t n) {
  return {records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n)};
}

/// Every file under `dir` and its bytes (FIFOs and directories left out).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path()] = read_file(e.path());
  }
  return out;
}

struct Scan {
  std::string dir;                                  // the history directory
  std::vector<Record> a = file_records(0, 100);     // signals.…10-00-00, whole
  std::vector<Record> b = file_records(60, 20000);  // signals.…11-00-00, big
  std::string a_path() const { return dir + "/signals.2024-05-01_10-00-00.msgpack.xz"; }
  std::string b_path() const { return dir + "/signals.2024-05-01_11-00-00.msgpack.xz"; }
};

struct ScanCase {
  std::string name = {};
  // Prepares the history directory; returns the arguments (after the program).
  std::function<std::vector<std::string>(const Scan&)> prepare;
  std::vector<int> closed_fds = {};
  bool via_shell = false;  // the arguments are one bash command line
  int status = 0;
  // Expected standard output; nullopt: not checked (it is closed).
  std::function<std::optional<std::string>(const Scan&, const std::string& log)> out;
  std::vector<std::string> log_has = {};  // "DIR" stands for the history directory
  std::vector<std::string> log_lacks = {};
};

std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size())) {
    text.replace(at, 3, dir);
  }
  return text;
}

// Ends an expected output whose last line may be anything.
const std::string kAnyLine = "(any one line)\n";

// A file whose xz stream is cut or damaged: the records before the damage
// are printed, and the Warn line says how many. xz verifies a block's check
// only at its end, so bytes decoded just before a damaged spot can already
// be wrong: after damage (not truncation) the last record printed from the
// file may be one the recorder never wrote.
std::function<std::optional<std::string>(const Scan&, const std::string&)> records_before_damage(bool cut) {
  return [cut](const Scan& s, const std::string& log) -> std::optional<std::string> {
    const std::string mark = "could not read all of \"" + s.b_path() + "\": ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return "(no Warn line for the damaged file)";
    const size_t n = std::stoul(log.substr(at + mark.size()));
    EXPECT_GT(n, 1u);
    EXPECT_LT(n, s.b.size());
    if (cut) return json_lines(s.a) + json_lines(first(s.b, n));
    return json_lines(s.a) + json_lines(first(s.b, n - 1)) + kAnyLine;
  };
}

/// `bytes` with one byte inside the header of the first xz block flipped: the
/// decoder fails before it gives a single byte.
std::string damage_first_block(std::string bytes) {
  bytes[14] = static_cast<char>(~bytes[14]);
  return bytes;
}

/// A recorder's name in the history directory of `s`, opened at 10:`minute`.
std::string history_name(const Scan& s, int minute, const std::string& ending) {
  return s.dir + "/signals.2024050110" + std::to_string(minute / 10) + std::to_string(minute % 10) + "00" + ending;
}

std::vector<ScanCase> scan_cases() {
  const auto both = [](const Scan& s) {
    write_history_file(s.a_path(), s.a);
    write_history_file(s.b_path(), s.b);
    return std::vector<std::string>{};
  };
  const auto a_only = [](const Scan& s) {
    write_history_file(s.a_path(), s.a);
    return std::vector<std::string>{};
  };
  const auto all_of_a = [](const Scan& s, const std::string&) -> std::optional<std::string> { return json_lines(s.a); };
  const auto all_of_both = [](const Scan& s, const std::string&) -> std::optional<std::string> {
    return json_lines(s.a) + json_lines(s.b);
  };
  const auto nothing = [](const Scan&, const std::string&) -> std::optional<std::string> { return std::string(); };
  const auto not_checked = [](const Scan&, const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const std::string no_records_in_log = "{\"type\":";

  return {
      {.name = "intact files say nothing", .prepare = both, .out = all_of_both, .log_lacks = {"[WARN]", "[ERROR]"}},

      // Standard descriptors closed by whoever started the reader.
      {.name = "stdout closed",
       .prepare = a_only,
       .closed_fds = {1},
       .status = 101,
       .out = not_checked,
       .log_has = {"[ERROR] thread 'main' panicked at 'failed printing to stdout: Bad file "
                   "descriptor'"},
       .log_lacks = {no_records_in_log}},
      {.name = "all three closed",
       .prepare = a_only,
       .closed_fds = {0, 1, 2},
       .status = 101,
       .out = not_checked,
       .log_has = {"failed printing to stdout"},
       .log_lacks = {no_records_in_log}},
      {.name = "stderr closed",
       .prepare = a_only,
       .closed_fds = {2},
       .out = all_of_a,
       .log_lacks = {no_records_in_log}},

      // FIFOs: one in the directory is never opened; one named is read.
      {.name = "FIFO in the history directory",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             EXPECT_EQ(::mkfifo((s.dir + "/signals.2024-05-01_10-30-00.msgpack.xz").c_str(), 0600), 0);
             return std::vector<std::string>{};
           },
       .out = all_of_a,
       .log_has = {"[DEBUG] (1) tidescan: skipping \"DIR/signals.2024-05-01_10-30-00.msgpack.xz\": "
                   "not a regular file\n"}},
      {.name = "pipe named on the command line",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             write_history_file(s.b_path(), s.b);
             return std::vector<std::string>{"<(cat " + s.a_path() + ")", "<(cat " + s.b_path() + ")"};
           },
       .via_shell = true,
       .out = all_of_both,
       .log_lacks = {"[WARN]"}},

      // Damage, said at Warn; the records before it are still printed.
      {.name = "file cut short",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             const std::string whole = xz_compress(msgpack_bytes(s.b));
             write_file(s.b_path(), whole.substr(0, whole.size() / 2));
             return std::vector<std::string>{};
           },
       .out = records_before_damage(true),
       .log_has = {"[WARN] could not read all of \"DIR/signals.2024-05-01_11-00-00.msgpack.xz\": ",
                   " records read, then: cannot read the stream: xz stream is truncated\n"}},
      {.name = "file with damaged bytes in the middle",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             std::string bytes = xz_compress(msgpack_bytes(s.b));
             bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
             write_file(s.b_path(), bytes);
             return std::vector<std::string>{};
           },
       .out = records_before_damage(false),
       .log_has = {"[WARN] could not read all of \"DIR/signals.2024-05-01_11-00-00.msgpack.xz\": ",
                   " records read, then: "}},
      {.name = "named file missing",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             return std::vector<std::string>{"missing.msgpack.xz", s.a_path()};
           },
       .out = all_of_a,
       .log_has = {"[WARN] skipping \"missing.msgpack.xz\": cannot open it: No such file or "
                   "directory\n"}},
      {.name = "interval empty: since equals until",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             return std::vector<std::string>{"--since", "2024-05-01 10:00", "--until", "2024-05-01 10:00"};
           },
       .out = nothing,
       .log_has = {"[WARN] the interval is empty: --since \"2024-05-01 10:00\" is not before "
                   "--until \"2024-05-01 10:00\", so no record can be printed\n"}},
      {.name = "interval empty: since after until",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             return std::vector<std::string>{"--since", "2024-05-02", "--until", "2024-05-01"};
           },
       .out = nothing,
       .log_has = {"[WARN] the interval is empty"}},
      // Files the run was asked for or that look like finished history files,
      // but whose first record cannot be read: each said at Warn, with why.
      {.name = "named files that cannot be read",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             write_file(s.dir + "/damaged", damage_first_block(xz_compress(msgpack_bytes(s.a))));
             write_file(s.dir + "/empty", "");
             write_file(s.dir + "/garbage", "not a history file\n");
             std::filesystem::create_directory(s.dir + "/sub");
             return std::vector<std::string>{s.dir + "/damaged", s.dir + "/empty", s.dir + "/garbage", s.dir + "/sub",
                                             s.a_path()};
           },
       .out = all_of_a,
       .log_has = {"[WARN] skipping \"DIR/damaged\": no first record: cannot read the stream: xz "
                   "data is corrupt\n",
                   "[WARN] skipping \"DIR/empty\": it is empty\n", "[WARN] skipping \"DIR/garbage\": no first record: ",
                   "[WARN] skipping \"DIR/sub\": it is a directory\n"}},
      {.name = "history file of the directory damaged before its first record",
       .prepare =
           [](const Scan& s) {
             write_history_file(history_name(s, 0, ".msgpack.xz"), s.a);
             write_file(history_name(s, 30, ".msgpack.xz"), damage_first_block(xz_compress(msgpack_bytes(s.b))));
             write_file(history_name(s, 40, ".msgpack.xz"), "");
             write_file(s.dir + "/notes.txt", "not a history file\n");
             return std::vector<std::string>{};
           },
       .out = all_of_a,
       .log_has = {"[WARN] skipping \"DIR/signals.20240501103000.msgpack.xz\": no first record: ",
                   "[WARN] skipping \"DIR/signals.20240501104000.msgpack.xz\": it is empty\n",
                   "[DEBUG] (1) tidescan: skipping \"DIR/notes.txt\": no first record: "},
       .log_lacks = {"[WARN] skipping \"DIR/notes.txt"}},
      // A file between the rename of its compressed stream and the removal of
      // its work file: read once, as the finished file.
      {.name = "finished file beside its work file",
       .prepare =
           [](const Scan& s) {
             write_history_file(history_name(s, 0, ".msgpack.xz"), s.a);
             write_file(history_name(s, 0, ".msgpack_"), msgpack_bytes(s.a));
             write_history_file(history_name(s, 0, ".msgpack.xz_"), s.a);
             return std::vector<std::string>{};
           },
       .out = all_of_a,
       .log_lacks = {"[WARN]"}},
      {.name = "finished file beside its work file, whole window",
       .prepare =
           [](const Scan& s) {
             write_history_file(history_name(s, 0, ".msgpack.xz"), s.a);
             write_file(history_name(s, 0, ".msgpack_"), msgpack_bytes(s.a));
             write_history_file(history_name(s, 0, ".msgpack.xz_"), s.a);
             return std::vector<std::string>{"--whole-window"};
           },
       .out = all_of_a,
       .log_has = {"[DEBUG] (1) tidescan: skipping \"DIR/signals.20240501100000.msgpack_\": its "
                   "finished file is read instead\n"},
       .log_lacks = {"[WARN]"}},
      {.name = "interval not empty",
       .prepare =
           [](const Scan& s) {
             write_history_file(s.a_path(), s.a);
             return std::vector<std::string>{"--since", "2024-05-01 10:00", "--until", "2024-05-01 11:00"};
           },
       .out = all_of_a,
       .log_lacks = {"interval is empty", "[WARN]"}},
  };
}

TEST(TidescanHostile, EachSetUp) {
  for (const ScanCase& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    QelboxRoot root;
    Scan s{root.history_dir()};
    std::filesystem::create_directories(s.dir);
    const std::vector<std::string> args = c.prepare(s);
    const auto before = snapshot(root.path());

    Command cmd = root.command("tidescan", args);
    if (c.via_shell) {
      std::string line = program("tidescan");
      for (const auto& a : args) line += " " + a;
      cmd.argv = {"/bin/bash", "-c", line};
    }
    cmd.closed_fds = c.closed_fds;
    const std::string log_file = root.log_file("tidescan");
    const size_t log_start = read_file(log_file).size();
    const Result r = run(cmd, 30s);
    const std::string log = read_file(log_file).substr(log_start);

    EXPECT_EQ(r.status, c.status) << r.err;
    if (const auto expected = c.out(s, log)) {
      if (expected->ends_with(kAnyLine)) {
        const std::string head = expected->substr(0, expected->size() - kAnyLine.size());
        EXPECT_TRUE(r.out.starts_with(head)) << r.out.size() << " bytes out";
        EXPECT_EQ(std::count(r.out.begin() + static_cast<std::ptrdiff_t>(head.size()), r.out.end(), '\n'), 1);
      } else {
        EXPECT_TRUE(r.out == *expected) << r.out.size() << " bytes out";
      }
    }
    for (const auto& part : c.log_has) {
      EXPECT_TRUE(contains(log, with_dir(part, s.dir))) << with_dir(part, s.dir) << "\n" << log;
    }
    for (const auto& part : c.log_lacks) EXPECT_FALSE(contains(log, part)) << part << "\n" << log;
    // The reader changes nothing: every file as it was (the log file aside).
    auto after = snapshot(root.path());
    after.erase(log_file);
    auto expected_files = before;
    expected_files.erase(log_file);
    EXPECT_TRUE(after == expected_files);
  }
}

// A rotation during a --whole-window read: the work file selected at the
// start is finished by the recorder (renamed to its final name, then
// removed) while the run still reads an older file. The older file comes
// through a FIFO, so the rotation happens at a known point of the read: after
// the selection, before the stream reaches the work file.
TEST(TidescanHostile, WorkFileFinishedDuringAWholeWindowRead) {
  for (const bool finished_file_there : {true, false}) {
    SCOPED_TRACE(finished_file_there ? "finished file there" : "finished file missing");
    QelboxRoot root;
    Scan s{root.history_dir()};
    std::filesystem::create_directories(s.dir);
    const std::string older = s.dir + "/older";
    ASSERT_EQ(::mkfifo(older.c_str(), 0600), 0);
    const std::string base = history_name(s, 30, ".msgpack");
    write_file(base + "_", msgpack_bytes(first(s.b, 100)));

    Process p(root.command("tidescan", {"--whole-window", older, base + "_"}));
    int fd = -1;
    ASSERT_TRUE(wait_until([&] {  // the stream opens the FIFO once the selection is done
      fd = ::open(older.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    if (finished_file_there) write_history_file(base + ".xz", s.b);
    ASSERT_EQ(::unlink((base + "_").c_str()), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    const std::string a = xz_compress(msgpack_bytes(s.a));
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ::close(fd);

    const int status = p.wait();
    const std::string log = read_file(root.log_file("tidescan"));
    if (finished_file_there) {
      EXPECT_EQ(status, 0) << log;
      EXPECT_TRUE(p.out() == json_lines(s.a) + json_lines(s.b)) << p.out().size() << " bytes out";
      EXPECT_FALSE(contains(log, "[WARN]")) << log;
    } else {
      EXPECT_EQ(status, 1) << log;
      EXPECT_TRUE(p.out() == json_lines(s.a)) << p.out().size() << " bytes out";
      EXPECT_TRUE(contains(log, "[WARN] \"" + base +
                                    "_\" was finished by the recorder while this "
                                    "run read older files, and its finished file cannot be read: no "
                                    "finished file \"" +
                                    base + ".xz\"; its records are left out\n"))
          << log;
    }
  }
}

// A record whose key is not UTF-8 (bytes ff fe) is no record of any kind:
// it is passed over with one Warn, never printed as a footer, and the
// records after it are read. Keys a spreadsheet would run as formulas reach
// the CSV as text.
TEST(TidescanHostile, RecordsThatAreNoRecordAndKeysThatLookLikeFormulas) {
  QelboxRoot root;
  const std::vector<std::string> formulas = {"=1+1",  "+1+1", "-1+1", "@SUM(1,1)", "=HYPERLINK(\"x\")",
                                             "\tTAB", "plain"};
  std::vector<Record> good = {header_at(k1000, formulas)};
  for (size_t i = 0; i < formulas.size(); ++i) {
    good.push_back(value_at(k1000 + 1 + static_cast<double>(i), static_cast<int32_t>(i), formulas[i]));
  }
  good.push_back(footer_at(k1000 + 20));
  // The bad record sits between the header and the rest: "XX" becomes ff fe.
  std::string bytes = msgpack_bytes({good[0], value_at(k1000 + 0.5, 9, "XX")});
  bytes.replace(bytes.rfind("XX"), 2, "\xff\xfe");
  bytes += msgpack_bytes({good.begin() + 1, good.end()});
  write_file(root / "odd.msgpack.xz", xz_compress(bytes));

  const auto json = run(root.command("tidescan", {root / "odd.msgpack.xz"}));
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, json_lines(good));
  EXPECT_EQ(count(json.err, "[WARN]"), 1u) << json.err;
  EXPECT_TRUE(contains(json.err, "passed over 1 value that is no record of any kind")) << json.err;

  const auto csv = run(root.command("tidescan", {"--csv", root / "odd.msgpack.xz"}));
  EXPECT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> rows = lines(csv.out);
  ASSERT_EQ(rows.size(), formulas.size() + 1) << csv.out;
  const char* const keys[] = {"'=1+1",  "'+1+1", "'-1+1", "\"'@SUM(1,1)\"", "\"'=HYPERLINK(\"\"x\"\")\"",
                              "'\tTAB", "plain"};
  for (size_t i = 0; i < formulas.size(); ++i) {
    const std::string& row = rows[i + 1];
    const size_t comma = row.find(',');
    ASSERT_NE(comma, std::string::npos) << row;
    EXPECT_EQ(row.substr(comma + 1, std::strlen(keys[i])), keys[i]) << row;
    // The value stays a number.
    EXPECT_TRUE(contains(row, "value_integer," + std::to_string(i) + ",")) << row;
  }
}

// A reader of the output that goes away (`tidescan | head -1`) ends the
// run quietly: status 0, and standard error holds only the start lines
// that every run logs.
TEST(TidescanHostile, AClosedPipeEndsTheRunQuietly) {
  QelboxRoot root;
  std::filesystem::create_directories(root.history_dir());
  write_history_file(root.history_dir() + "/signals.20240501100000.msgpack.xz", file_records(0, 20000));
  for (const std::string args : {"", "--csv", "--whole-window --key 'IORSH_*' --key 'MEMSH_*'"}) {
    Command c = root.command("/bin/bash");
    c.argv = {"/bin/bash", "-c",
              root.command("tidescan").argv[0] + " " + args + " 2> err | head -1 > /dev/null; echo ${PIPESTATUS[0]}"};
    const auto r = run(c);
    EXPECT_EQ(r.out, "0\n") << args;
    const std::string err = read_file(root / "err");
    EXPECT_FALSE(contains(err, "[ERROR]") || contains(err, "[WARN]") || contains(err, "panicked")) << args << err;
  }
}

}  // namespace
}  // namespace tidemark::testing
