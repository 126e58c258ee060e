// tidetrend's command line, statuses and output file, on the real program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

constexpr double k1000 = 1714557600.0;  // 2024-05-01T10:00:00 UTC

std::vector<Record> small_file() {
  return {header_at(k1000), value_at(k1000 + 1, 1), range_at(k1000 + 2, 0.5, 1.5), footer_at(k1000 + 3)};
}

TEST(TidetrendCli, HelpVersionAndParseErrors) {
  QelboxRoot root;
  for (const char* flag : {"-h", "--help"}) {
    const auto r = run(root.command("tidetrend", {flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Writes one self-contained HTML page")) << r.out;
    EXPECT_TRUE(contains(r.out, "Usage: tidetrend ")) << r.out;
    for (const char* part :
         {"--since", "--until", "--key", "--group", "--output", "--points", "--log-level", "FILENAME"}) {
      EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
  }
  const auto v = run(root.command("tidetrend", {"--version"}));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tidetrend 21.0.0\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--points", "x"},
                                             {"--points", "1"},
                                             {"-o"},
                                             {"--since", "2024-05-01", "--since", "2024-05-02"}}) {
    const auto r = run(root.command("tidetrend", args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(exists(root.log_file("tidetrend")));
  EXPECT_FALSE(exists(root / "trend.html"));
}

// --index makes an entry of every finished history file in the cache
// directory, none inside the history; tidescan's questions answer alike with
// and without it; an index directory inside the history is refused.
TEST(TidetrendCli, IndexIsMadeOutsideTheHistoryAndAnswersAlike) {
  QelboxRoot root;
  const std::string history = root.history_dir();
  std::filesystem::create_directories(history);
  const double day = 1797465600;  // 2026-12-17 00:00:00 UTC
  write_history_file(history + "/signals.20261217000000.msgpack.xz",
                     {header_at(day), value_at(day + 1, 1), range_at(day + 2, 0.5, 1.5), footer_at(day + 3)});
  write_history_file(history + "/signals.20261217000010.msgpack.xz",
                     {header_at(day + 10), value_at(day + 11, 2), footer_at(day + 13)});
  const auto before = list_dir(history);

  const auto made = run(root.command("tidetrend", {"--index"}));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.err, "2 entries made")) << made.err;
  EXPECT_EQ(list_dir(history), before) << "nothing written into the history";
  size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "cache/tidemark")) {
    entries += e.path().string().ends_with(".tmidx") ? 1 : 0;
  }
  EXPECT_EQ(entries, 2u);

  for (const std::vector<std::string>& question :
       std::vector<std::vector<std::string>>{{"--last-change"},
                                             {"--signals"},
                                             {"--last-change", "--until", "2026-12-17 00:00:12"},
                                             {"--whole-window", "--since", "2026-12-17 00:00:11"},
                                             {"--at", "2026-12-17 00:00:12"}}) {
    auto with = question, without = question;
    without.push_back("--no-index");
    const auto a = run(root.command("tidescan", with));
    const auto b = run(root.command("tidescan", without));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out) << question[0];
    EXPECT_FALSE(a.out.empty());
  }

  const auto inside = run(root.command("tidetrend", {"--index", "--index-dir", history + "/idx"}));
  EXPECT_EQ(inside.status, 2);
  EXPECT_TRUE(contains(inside.err, "inside the history directory")) << inside.err;
  const auto scan_inside = run(root.command("tidescan", {"--last-change", "--index-dir", history}));
  EXPECT_EQ(scan_inside.status, 2);
  EXPECT_EQ(run(root.command("tidescan", {"--at", "2026-12-17 00:00:12", "--index-dir", history})).status, 2);
  EXPECT_EQ(list_dir(history), before);
  EXPECT_EQ(run(root.command("tidetrend", {"--index", "--serve"})).status, 2);
  EXPECT_EQ(run(root.command("tidetrend", {"--index", "--no-index"})).status, 2);
}

TEST(TidetrendCli, BadBoundIsStatusTwoAndWritesNothing) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  for (const auto& [opt, text, quoted] :
       {std::tuple{"--since", "20240501", "20240501T00:00"}, std::tuple{"--until", "2024-05-01T12", "2024-05-01T12"}}) {
    const auto r = run(root.command("tidetrend", {"a.msgpack.xz", opt, text}));
    EXPECT_EQ(r.status, 2) << opt;
    EXPECT_TRUE(contains(r.err, std::string("failed to parse datetime '") + quoted + "'")) << r.err;
    EXPECT_FALSE(exists(root / "trend.html"));
  }
}

TEST(TidetrendCli, WritesThePageAtomically) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  auto r = run(root.command("tidetrend", {"a.msgpack.xz"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(root / "trend.html");
  EXPECT_TRUE(contains(page, "<!DOCTYPE html>"));
  EXPECT_TRUE(contains(page, "Dygraph"));
  EXPECT_TRUE(contains(page, R"("name":"MEMSH_G_Operation")"));
  EXPECT_FALSE(contains(page, "sourceMappingURL")) << "nothing is fetched when the page opens";
  EXPECT_TRUE(contains(r.err, "wrote \"trend.html\"")) << r.err;

  // -o into a directory that does not exist: a usage error found before
  // anything is read (status 2, no panic), and nothing is left.
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "missing/page.html"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err,
                       "[ERROR] cannot write the page to \"missing/page.html\": its directory "
                       "missing does not exist; give -o the name of a file"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "panicked")) << r.err;

  // An existing page that cannot be replaced stays whole; no temporary file is left beside it.
  std::filesystem::create_directories(root / "ro");
  write_file(root / "ro/page.html", "old");
  ::chmod((root / "ro").c_str(), 0555);
  if (::geteuid() != 0) {  // root writes anyway
    r = run(root.command("tidetrend", {"a.msgpack.xz", "--output", "ro/page.html"}));
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(read_file(root / "ro/page.html"), "old");
  }
  ::chmod((root / "ro").c_str(), 0755);
  // The output is a directory: refused before anything is read.
  std::filesystem::create_directories(root / "dir.html");
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "dir.html"}));
  EXPECT_EQ(r.status, 2) << r.err;
  for (const auto& name : list_dir(root.path())) {
    EXPECT_EQ(name.find(".XXXXXX"), std::string::npos) << name;
    EXPECT_FALSE(name.rfind("dir.html.", 0) == 0) << "left behind: " << name;
  }
}

TEST(TidetrendCli, KeysThatMatchNothingAreOneWarnEach) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  const auto r = run(root.command("tidetrend", {"a.msgpack.xz", "--key", "IORSH_*", "--key", "NOPE", "--key",
                                                "MEMSH_G_Operation", "--log-level", "warn"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("[WARN]"), r.err.rfind("[WARN]")) << r.err;
  EXPECT_TRUE(contains(r.err, "--key \"NOPE\" matches no signal in the files read")) << r.err;
  const std::string page = read_file(root / "trend.html");
  EXPECT_TRUE(contains(page, R"("name":"MEMSH_G_Operation")"));
  EXPECT_TRUE(contains(page, R"("name":"IORSH_AI_1")"));
}

TEST(TidetrendCli, MissingLogDirectoryIsOneWarnAndThePageIsWritten) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  std::filesystem::remove_all(root / "log");
  const auto r = run(root.command("tidetrend", {"a.msgpack.xz", "--log-level", "warn"}));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "[WARN] could not open log file " + root.path() + "/log/tidetrend.log: ")) << r.err;
  EXPECT_TRUE(contains(read_file(root / "trend.html"), R"("name":"MEMSH_G_Operation")"));
}

/// Everything written into the FIFO or pipe `fd` until its last writer
/// closes it, read on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([this, fd] {
          char buf[65536];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<size_t>(n));
          ::close(fd);
        }) {}
  std::string take() {
    thread_.join();
    return std::move(got_);
  }

 private:
  std::string got_;
  std::thread thread_;
};

// -o onto what is not a regular file, all inside the test's own directory:
// a device or FIFO is written as it is, a link leads to what it names and
// stays, and a directory is refused.
TEST(TidetrendCli, OutputThatIsNotARegularFile) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  const auto is_page = [](const std::string& text) {
    return text.starts_with("<!DOCTYPE html>") && contains(text, R"("name":"MEMSH_G_Operation")");
  };
  const auto kind = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };

  // A FIFO, read by someone else (who sees its end once the last writer,
  // held here until the program is done, closes it).
  ASSERT_EQ(::mkfifo((root / "page.fifo").c_str(), 0600), 0);
  const int fifo_fd = ::open((root / "page.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);
  const int writer = ::open((root / "page.fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::fcntl(fifo_fd, F_SETFL, 0), 0);
  Drain fifo(fifo_fd);
  auto r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "page.fifo"}));
  EXPECT_EQ(r.status, 0) << r.err;
  ::close(writer);
  EXPECT_TRUE(is_page(fifo.take()));
  EXPECT_EQ(kind(root / "page.fifo"), S_IFIFO);

  // A link to /dev/null: the device is written, the link stays.
  std::filesystem::create_symlink("/dev/null", root / "null.html");
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "null.html"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kind(root / "null.html"), S_IFLNK);
  EXPECT_EQ(std::filesystem::read_symlink(root / "null.html"), "/dev/null");
  EXPECT_EQ(kind("/dev/null"), S_IFCHR);

  // A link to the program's standard output, a pipe: the page is printed.
  std::filesystem::create_symlink("/dev/stdout", root / "stdout.html");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Drain out(fds[0]);
  auto cmd = root.command("tidetrend", {"a.msgpack.xz", "-o", "stdout.html"});
  cmd.stdout_fd = fds[1];
  Process p(cmd);
  ::close(fds[1]);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(is_page(out.take()));
  EXPECT_EQ(kind(root / "stdout.html"), S_IFLNK);

  // A link to a regular file: that file gets the page, the link stays.
  std::filesystem::create_directories(root / "pages");
  write_file(root / "pages/real.html", "old");
  std::filesystem::create_symlink("pages/real.html", root / "link.html");
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "link.html"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kind(root / "link.html"), S_IFLNK);
  EXPECT_TRUE(is_page(read_file(root / "pages/real.html")));
  EXPECT_EQ(list_dir(root / "pages"), std::vector<std::string>{"real.html"});

  // A directory, also behind a link: refused, nothing written into it.
  std::filesystem::create_symlink("pages", root / "pages.html");
  for (const char* dir : {"pages", "pages.html"}) {
    r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", dir}));
    EXPECT_EQ(r.status, 2) << dir;
    EXPECT_TRUE(contains(r.err, std::string("cannot write the page to \"") + dir + "\": it is a directory")) << r.err;
  }
  EXPECT_EQ(list_dir(root / "pages"), std::vector<std::string>{"real.html"});
}

Record float_value(double t, double v) {
  ValueRecord r;
  r.type_ = ValueType::ValueFloat;
  r.k = "IORSH_AI_1";
  r.v = RecordNum::Float(v);
  r.t = t;
  return r;
}

// A hand-made file with times and values the page cannot draw: they are
// left out before the window sees them (a NaN time would end it), with one
// Warn that counts them; the page is the one of the file without them.
TEST(TidetrendCli, ImplausibleRecordsAreLeftOutWithOneWarn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Record> good = {header_at(k1000), float_value(k1000 + 1, 1.5), range_at(k1000 + 2, 0.5, 1.5),
                                    float_value(k1000 + 5, 2.5), footer_at(k1000 + 6)};
  std::vector<Record> hostile = good;
  const std::vector<Record> bad = {float_value(k1000 + 3, nan), float_value(k1000 + 3, inf),
                                   float_value(nan, 1),         float_value(1e300, 1),
                                   float_value(-5, 1),          range_at(k1000 + 4, -inf, 1)};
  hostile.insert(hostile.begin() + 3, bad.begin(), bad.end());

  QelboxRoot clean_root;
  QelboxRoot hostile_root;
  write_history_file(clean_root / "signals.20240501100000.msgpack.xz", good);
  write_history_file(hostile_root / "signals.20240501100000.msgpack.xz", hostile);
  const std::vector<std::string> args = {"signals.20240501100000.msgpack.xz", "--until", "2024-06-01", "--log-level",
                                         "warn"};
  const auto clean = run(clean_root.command("tidetrend", args));
  const auto r = run(hostile_root.command("tidetrend", args));
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("[WARN]"), r.err.rfind("[WARN]")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "[WARN] left out 6 records whose time or values are not finite, or "
                       "whose time lies before 1970 or after 2025-05-02 10:00:00 UTC"))
      << r.err;
  EXPECT_TRUE(read_file(hostile_root / "trend.html") == read_file(clean_root / "trend.html"));
}

}  // namespace
}  // namespace tidemark::testing
