// The recorder's command line, log set-up, exit statuses and stop signals,
// checked on the real program.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <regex>

#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

using namespace std::chrono_literals;

// Date, time and exactly six fractional digits. It is kept as text so that a test can append the
// rest of a line and build one regex. Those regexes go through regex_match, which must cover the
// whole line, so a stray prefix or a fraction of three digits fails.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

// Keeps the order of the text, so back() on the result is the last matching line of a log. The
// result is empty when nothing matches, which callers check before they index it.
std::vector<std::string> matching(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (const auto& l : lines(text)) {
    if (std::regex_match(l, re)) out.push_back(l);
  }
  return out;
}

TEST(TidemarkCli, HelpAndVersionPrintToStdoutAndExitZero) {
  QelboxRoot root;
  for (const char* flag : {"-h", "--help"}) {
    const auto r = run(root.command("tidemark", {flag}));
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* part :
         {"FILENAME", "--disable-aggregation", "Disable analog values aggregation", "--format", "FORMAT",
          R"(Output format ("msgpack", "json"). Default: msgpack)", "--log-level", "LOG_LEVEL", "Set log level"}) {
      EXPECT_TRUE(contains(r.out, part)) << flag << " lacks " << part << "\n" << r.out;
    }
  }
  for (const char* flag : {"-V", "--version"}) {
    const auto r = run(root.command("tidemark", {flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tidemark 21.0.0\n");
  }
  // One check covers all four runs, since they share the root: a log file left by any of them
  // would still be there.
  EXPECT_FALSE(exists(root.log_file()));
}

TEST(TidemarkCli, ParseErrorsExitTwoBeforeLogging) {
  QelboxRoot root;
  // In order: an unknown option, a second positional, a missing value, a repeated option, another
  // missing value, an unknown short option, a value given to a plain flag, and a byte that is not
  // valid UTF-8. No case may be empty, because args[0] labels the failures.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"one", "two"},
      {"--format"},
      {"--format", "json", "--format", "msgpack"},
      {"--log-level"},
      {"-x"},
      {"--disable-aggregation=yes"},
      {"\xff"},
  };
  for (const auto& args : cases) {
    const auto r = run(root.command("tidemark", args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0];
  }
  EXPECT_FALSE(exists(root.log_file()));
}

TEST(TidemarkCli, MissingLogDirectoryIsFatalBeforeLogging) {
  TempDir empty;
  Command cmd;
  cmd.argv = {program("tidemark")};
  // The root exists but has no log directory. The nullopt takes TIDEMARK_LOG out of the
  // environment, so a level set in the caller's shell has no influence.
  cmd.env = {{"QELBOX_ROOT", empty.path()}, {"TIDEMARK_LOG", std::nullopt}};
  const auto r = run(cmd);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(contains(r.err, empty.path() + "/log/tidemark.log")) << r.err;
  EXPECT_FALSE(exists(empty / "log"));
}

TEST(TidemarkCli, UnknownFormatLogsStartLinesThenRefuses) {
  QelboxRoot root;
  write_file(root / "quit", "");  // would be removed if the watcher started
  const auto r = run(root.command("tidemark", {"--format", "JSON"}));
  EXPECT_EQ(r.status, 2);
  const std::string log = read_file(root.log_file());
  const auto l = lines(log);
  // Fatal on a mismatch, because the checks below index l[0] to l[3].
  ASSERT_EQ(l.size(), 4u) << log;
  EXPECT_TRUE(std::regex_match(l[0], std::regex(kTimestamp + R"( \[INFO\] \*{40})")));
  EXPECT_TRUE(std::regex_match(l[1], std::regex(kTimestamp + R"( \[INFO\] starting tidemark v21\.0\.0)")));
  EXPECT_TRUE(std::regex_match(
      l[2],
      std::regex(
          kTimestamp +
          R"( \[INFO\] args: Args \{ filename: None, disable_aggregation: false, format: "JSON", log_level: None \})")))
      << l[2];
  EXPECT_TRUE(std::regex_match(l[3], std::regex(kTimestamp + R"( \[ERROR\] .*"JSON".*"msgpack".*"json".*)"))) << l[3];
  // The refusal must come before the watcher starts and before the history directory is made.
  EXPECT_TRUE(exists(root / "quit"));
  EXPECT_FALSE(exists(root.history_dir()));
}

// Starts the recorder, waits until it records, stops it with `sig`.
std::string run_until_signal(const QelboxRoot& root, int sig, std::vector<std::string> args = {}) {
  // The log is appended to, so a second run on the same root finds the first run's "cleanup
  // finished" already there. Searching only past the old size makes the wait depend on this run;
  // otherwise the signal could be sent before the recorder is up.
  const size_t before = read_file(root.log_file()).size();
  Process p(root.command("tidemark", std::move(args)));
  // EXPECT, not ASSERT, because ASSERT needs a function that returns void. After a timeout the
  // process is therefore still signalled and waited for.
  EXPECT_TRUE(wait_until([&] { return contains(read_file(root.log_file()).substr(before), "cleanup finished"); }))
      << p.err();
  p.signal(sig);
  EXPECT_EQ(p.wait(), 0) << p.err();
  return read_file(root.log_file());
}

TEST(TidemarkCli, StopSignalsEndWithStatusZeroAndQuit) {
  // A fresh root for each signal, so the last INFO line can only come from the run that this
  // signal ended.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    QelboxRoot root;
    const std::string log = run_until_signal(root, sig);
    const auto info = matching(log, std::regex(kTimestamp + R"( \[INFO\] .*)"));
    ASSERT_FALSE(info.empty());
    EXPECT_TRUE(std::regex_match(info.back(), std::regex(kTimestamp + R"( \[INFO\] quit)")))
        << "signal " << sig << ": " << info.back();
  }
}

TEST(TidemarkCli, TwoRunsAppendToOneLogFile) {
  QelboxRoot root;
  const std::string first = run_until_signal(root, SIGINT);
  const std::string both = run_until_signal(root, SIGINT);
  ASSERT_GT(both.size(), first.size());
  // The first log must survive byte for byte as a prefix, which rules out both truncation and
  // rewriting.
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_EQ(matching(both, std::regex(kTimestamp + R"( \[INFO\] starting tidemark v21\.0\.0)")).size(), 2u);
}

// Line layout of each level in both sinks: the terminal at Trace shows
// thread, target and source location; the file stops at Debug.
TEST(TidemarkCli, LineLayoutPerLevelAndSink) {
  QelboxRoot root;
  Command cmd = root.command("tidemark", {"--log-level", "trace"});
  cmd.env.push_back({"TIDEMARK_LOG", "error"});  // the option wins
  Process p(cmd);
  ASSERT_TRUE(wait_until([&] { return contains(read_file(root.log_file()), "cleanup finished"); }));
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0);
  const std::string file = read_file(root.log_file());
  const std::string term = p.err();

  // The three patterns differ in what follows the tag. INFO goes straight to the message, DEBUG
  // adds "(thread) target:", and TRACE adds "[source:line]" after that. The excluded first
  // characters keep them apart: an INFO line that continued with "(1)" would match none of them.
  const std::regex info(kTimestamp + R"( \[INFO\] [^(\[].*)");
  const std::regex debug(kTimestamp + R"( \[DEBUG\] \((\d+)\) ([a-z:]+): [^\[].*)");
  const std::regex trace(kTimestamp + R"( \[TRACE\] \(\d+\) [a-z:]+: \[[^\]]+:\d+\] .*)");
  for (const std::string& text : {file, term}) {
    for (const auto& l : lines(text)) {
      // A line that fits no layout fails, and so does the second line of a message that contains a
      // line break.
      const bool ok = std::regex_match(l, info) || std::regex_match(l, debug) || std::regex_match(l, trace) ||
                      std::regex_match(l, std::regex(kTimestamp + R"( \[(WARN|ERROR)\] [^(].*)"));
      EXPECT_TRUE(ok) << l;
    }
  }
  EXPECT_FALSE(contains(file, "[TRACE]"));
  EXPECT_TRUE(contains(file, "[DEBUG] (1) tidemark::filesig: starting\n"));
  EXPECT_TRUE(contains(term, "[DEBUG] (1) tidemark::filesig: starting\n"));
  // The watcher thread logs under its own number.
  std::smatch m;
  const auto thread_start =
      matching(file, std::regex(kTimestamp + R"( \[DEBUG\] \(\d+\) tidemark::filesig: thread start)"));
  ASSERT_EQ(thread_start.size(), 1u);
  EXPECT_FALSE(contains(thread_start[0], "(1)"));
  EXPECT_FALSE(contains(term, "\x1b["));  // not a terminal: no colour
}

TEST(TidemarkCli, EnvironmentWordAppliesWithoutOption) {
  QelboxRoot root;
  Command cmd = root.command("tidemark");
  cmd.env.push_back({"TIDEMARK_LOG", "error"});
  Process p(cmd);
  ASSERT_TRUE(wait_until([&] { return contains(read_file(root.log_file()), "cleanup finished"); }));
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");  // only errors on the terminal, and there were none
  EXPECT_TRUE(contains(read_file(root.log_file()), "[INFO] quit\n"));
  // The word limits the terminal only; the file keeps its DEBUG lines.
  EXPECT_TRUE(contains(read_file(root.log_file()), "[DEBUG]"));
}

// Runs tidemark --format JSON (four log lines, then exit) with its standard
// error on a terminal; returns what the terminal showed.
std::string terminal_output(const QelboxRoot& root, const std::vector<Env>& extra) {
  Command cmd = root.command("tidemark", {"--format", "JSON"});
  for (const auto& e : extra) cmd.env.push_back(e);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  // Each change first drops the entries of that name, so the last one wins: TERM=xterm followed by
  // TERM=dumb leaves only dumb. The "=" in the prefix keeps TERM from also removing TERMINFO.
  for (const auto& change : cmd.env) {
    std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(change.name + "=", 0) == 0; });
    if (change.value) env_strings.push_back(change.name + "=" + *change.value);
  }
  // These arrays point into env_strings and cmd.argv, which must not change from here until
  // execve. They are built before the fork so that the child has no need to allocate.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : cmd.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // _exit skips the exit handlers and stream buffers copied from the test process. Both 126 and
    // 127 fail the status check below.
    if (::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads to the end before waitpid, since a child blocked on a full terminal buffer would never
    // exit.
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
  return out;
}

TEST(TidemarkCli, LevelTagIsColouredOnlyOnATerminal) {
  QelboxRoot root;
  const std::string coloured = terminal_output(root, {{"TERM", "xterm"}});
  // Either form of the reset sequence is accepted; the blue is pinned only together with the short
  // one.
  EXPECT_TRUE(contains(coloured, "\x1b[34m[INFO]\x1b[m starting tidemark v21.0.0") ||
              contains(coloured, "[INFO]\x1b[0m starting tidemark v21.0.0"))
      << coloured;
  EXPECT_TRUE(contains(coloured, "\x1b[31m[ERROR]")) << coloured;
  // Each setting must be enough alone: NO_COLOR is tried with TERM still xterm, while dumb
  // replaces xterm.
  for (const Env& off : {Env{"NO_COLOR", "1"}, Env{"TERM", "dumb"}}) {
    const std::string plain = terminal_output(root, {{"TERM", "xterm"}, off});
    // Shows that there was output, so the missing escape below means something.
    EXPECT_TRUE(contains(plain, "[INFO] starting tidemark v21.0.0")) << off.name;
    EXPECT_FALSE(contains(plain, "\x1b[")) << off.name;
  }
}

TEST(TidemarkCli, StaleQuitFileDoesNotStopTheRun) {
  QelboxRoot root;
  // Created before the start, so the run has to remove it as a leftover and still get as far as
  // "cleanup finished", which the helper waits for.
  write_file(root / "quit", "");
  const std::string log = run_until_signal(root, SIGINT);
  EXPECT_TRUE(contains(log, "found stale signal file quit, removing it"));
  EXPECT_FALSE(exists(root / "quit"));
}

}  // namespace
}  // namespace tidemark::testing
