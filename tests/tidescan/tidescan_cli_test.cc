// The reader's command line, start lines, date bounds and exit statuses,
// checked on the real program.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::testing {
namespace {

// Shared prefix of the log line patterns: date, time and exactly six fractional digits. The tests
// join it to the rest of a line and use regex_match, which must cover the whole line, so extra
// text before or after fails the check.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

TEST(TidescanCli, HelpAndVersionPrintToStdoutAndExitZero) {
  QelboxRoot root;
  for (const char* flag : {"-h", "--help"}) {
    const auto r = run(root.command("tidescan", {flag}));
    EXPECT_EQ(r.status, 0) << flag;
    // The help text is searched for parts rather than compared whole, so its layout may change,
    // but each option, value name and description listed here has to stay.
    for (const char* part :
         {"tidemark", "FILENAME", "--since", "SINCE", "Starting date of requested interval", "--until", "UNTIL",
          "Ending date of requested interval", "--format", "FORMAT", R"(Output format ("text", "json"). Default: text)",
          "--log-level", "LOG_LEVEL", "Set log level"}) {
      EXPECT_TRUE(contains(r.out, part)) << flag << " lacks " << part << "\n" << r.out;
    }
  }
  for (const char* flag : {"-V", "--version"}) {
    const auto r = run(root.command("tidescan", {flag}));
    EXPECT_EQ(r.status, 0);
    // Compared exactly, newline included. A version bump has to change this string and also the
    // "starting tidescan" pattern in the start line test.
    EXPECT_EQ(r.out, "tidemark 21.0.0\n");
  }
  // All four runs share one root, so this one check at the end shows that none of them got as far
  // as creating the log.
  EXPECT_FALSE(exists(root.log_file("tidescan")));
}

TEST(TidescanCli, ParseErrorsExitTwoBeforeLogging) {
  QelboxRoot root;
  // Four kinds of error: an unknown option, an option without its value, an option given twice
  // (even with the same value, as with the two "info"), and an argument that is not valid UTF-8.
  // The bytes ff and a lone c3 can't be decoded.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"--since"},
      {"--until"},
      {"--format"},
      {"--log-level"},
      {"--since", "2024-05-01", "--since", "2024-05-02"},
      {"--until=2024-05-01", "--until=2024-05-02"},
      {"--format", "json", "--format", "text"},
      {"--log-level", "info", "--log-level", "info"},
      {"a.msgpack.xz", "\xff.msgpack.xz"},
      {"--since", "2024-05-01\xc3"},
  };
  for (const auto& args : cases) {
    const auto r = run(root.command("tidescan", args));
    EXPECT_EQ(r.status, 2) << args[0];
    // The reason goes to standard error alone; standard output stays empty, so a program reading
    // it never takes an error message for a record.
    EXPECT_FALSE(r.err.empty()) << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0];
  }
  EXPECT_FALSE(exists(root.log_file("tidescan")));
}

// Anyone who can read the history may run the readers: a log file that
// cannot be opened leaves the terminal as the only sink, with one Warn, and
// changes neither the output nor the status.
TEST(TidescanCli, LogFileThatCannotBeOpenedIsOneWarn) {
  QelboxRoot root;
  // The recording lives in this intact root and args holds its path there. The broken roots below
  // therefore read the same input, and only their log directory differs.
  const std::vector<Record> records = {header_at(100.0), value_at(100.5, 7), footer_at(102.0)};
  write_history_file(root / "a.msgpack.xz", records);
  // Level warn keeps the INFO and DEBUG start lines off the terminal, which is what lets the loop
  // expect exactly one line on standard error.
  const std::vector<std::string> args = {root / "a.msgpack.xz", "--log-level", "warn"};
  const auto reference = run(root.command("tidescan", args));
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_EQ(reference.out, json_lines(records));

  const struct {
    const char* name;
    std::function<void(const std::string& root)> make;  // breaks ROOT/log
    // True where the failure rests on permission bits, which do not stop a process with effective
    // user id 0.
    bool needs_non_root;
  } cases[] = {
      {"no log directory", [](const std::string& r) { std::filesystem::remove_all(r + "/log"); }, false},
      {"log directory is a file",
       [](const std::string& r) {
         std::filesystem::remove_all(r + "/log");
         write_file(r + "/log", "");
       },
       false},
      {"log file is a directory",
       [](const std::string& r) { std::filesystem::create_directories(r + "/log/tidescan.log"); }, false},
      {"log directory not writable", [](const std::string& r) { ::chmod((r + "/log").c_str(), 0555); }, true},
  };
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anyway
    QelboxRoot broken;
    // The damage has to be done before the run, since the program opens its log at start. The mode
    // is set back afterwards with the result ignored, because not every case leaves a directory
    // there.
    c.make(broken.path());
    const auto r = run(broken.command("tidescan", args));
    ::chmod((broken / "log").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, reference.out) << c.name;
    const auto l = lines(r.err);
    // Fatal, because l[0] is read next. A failure here also ends the loop, so later cases are not
    // run.
    ASSERT_EQ(l.size(), 1u) << c.name << "\n" << r.err;
    EXPECT_TRUE(
        std::regex_match(l[0], std::regex(kTimestamp + R"( \[WARN\] could not open log file .*/log/tidescan\.log: .+; )"
                                                       R"(logging to the terminal only)")))
        << c.name << ": " << l[0];
  }
}

TEST(TidescanCli, StartLinesThenTheSelectionOnAnEmptyRoot) {
  QelboxRoot root;  // no history directory
  const auto r = run(root.command("tidescan", {}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const auto l = lines(read_file(root.log_file("tidescan")));
  // Guards the indexing of l[0] to l[4] below, and fixes the order: separator, version, arguments,
  // then the two lines about the selection.
  ASSERT_EQ(l.size(), 5u) << read_file(root.log_file("tidescan"));
  EXPECT_TRUE(std::regex_match(l[0], std::regex(kTimestamp + R"( \[INFO\] \*{40})"))) << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(kTimestamp + R"( \[INFO\] starting tidescan v21\.0\.0)")));
  EXPECT_TRUE(std::regex_match(
      l[2],
      std::regex(
          kTimestamp +
          R"( \[INFO\] args: Args \{ filename: None, since: None, until: None, format: "text", log_level: None \})")))
      << l[2];
  // The missing directory is named, not answered with silence.
  EXPECT_TRUE(std::regex_match(l[3], std::regex(kTimestamp + R"( \[WARN\] the history directory ".*/history/signals" )"
                                                             R"(does not exist: is QELBOX_ROOT set.*)")))
      << l[3];
  // The missing directory does not stop the run: the selection still completes, with an empty
  // list, and the status stays 0.
  EXPECT_TRUE(std::regex_match(l[4], std::regex(kTimestamp + R"( \[DEBUG\] \(1\) tidescan: files after filter: \[\])")))
      << l[4];
  // The default level is debug: the terminal shows the same lines.
  EXPECT_EQ(lines(r.err).size(), 5u) << r.err;
}

TEST(TidescanCli, ArgsLineShowsEveryValueGiven) {
  QelboxRoot root;
  // The two file names stand on either side of --since to show that they are gathered into one
  // list in the order given. Both "--since X" and "--until=X" forms are used.
  const auto r = run(root.command("tidescan", {"b.msgpack.xz", "--since", "2024-05-01", "a \"q\".msgpack.xz",
                                               "--until=2024-05-02 10:00", "--format", "xyz", "--log-level", "ERROR"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // In a raw string the backslashes are literal, so the log is expected to show the quotes inside
  // the second file name escaped.
  const std::string expected =
      R"(args: Args { filename: Some(["b.msgpack.xz", "a \"q\".msgpack.xz"]), since: Some("2024-05-01"), )"
      R"(until: Some("2024-05-02 10:00"), format: "xyz", log_level: Some("ERROR") })";
  EXPECT_TRUE(contains(read_file(root.log_file("tidescan")), expected)) << read_file(root.log_file("tidescan"));
  // "ERROR" is not a level word: the terminal shows Debug records.
  EXPECT_TRUE(contains(r.err, "[DEBUG] (1) tidescan: files after filter: []")) << r.err;
}

TEST(TidescanCli, BadBoundEndsWithStatusTwoBeforeAnyFileIsOpened) {
  QelboxRoot root;
  // A readable recording, named in every run below: a run that went past the bad bound would have
  // something to print.
  write_history_file(root / "a.msgpack.xz", {header_at(1714557600.0), footer_at(1714557601.0)});
  // A bound without a time gets T00:00 added before parsing, so "20240501" is reported as
  // '20240501T00:00', while "2024-05-01T12" is quoted as given. February 30 has the right form but
  // is no real day. With both bounds bad, only --since is reported.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--since", "20240501"}, "failed to parse datetime '20240501T00:00'"},
      {{"--until", "2024-05-01T12"}, "failed to parse datetime '2024-05-01T12'"},
      {{"--since", "2024-05-01", "--until", "2024-02-30"}, "failed to parse datetime '2024-02-30T00:00'"},
      {{"--since", "2024-05-01 25:00", "--until", "x"}, "failed to parse datetime '2024-05-01 25:00'"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(root / "a.msgpack.xz");
    // The cases share one root and its log grows from run to run; cutting at the earlier size
    // leaves just the lines of this run.
    const size_t before = read_file(root.log_file("tidescan")).size();
    const auto r = run(root.command("tidescan", args));
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    const std::string log = read_file(root.log_file("tidescan")).substr(before);
    const auto l = lines(log);
    ASSERT_EQ(l.size(), 4u) << log;  // the three start lines, then the error; no file looked at
    EXPECT_TRUE(std::regex_match(l[3], std::regex(kTimestamp + R"( \[ERROR\] .*)"))) << l[3];
    // The leading "] " ties the message to the end of the level tag, so a longer message that
    // merely ends in the same words fails.
    EXPECT_TRUE(l[3].ends_with("] " + c.message)) << l[3];
  }
}

TEST(TidescanCli, FormatWordDoesNotChangeTheOutput) {
  QelboxRoot root;
  // One record of each kind used here, header, value, range and footer, so a format word that
  // affected just one of them would show.
  const std::vector<Record> records = {header_at(100.0), value_at(100.5, 7), range_at(101.0, -2.5, 3.0),
                                       footer_at(102.0)};
  write_history_file(root / "a.msgpack.xz", records);
  std::vector<std::string> outputs;
  // The first entry is empty and gives the run without --format, which the others are measured
  // against. "xyz" shows that an unknown word is accepted too.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--format", "text"}, {"--format=json"}, {"--format", "xyz"}}) {
    auto args = extra;
    args.push_back("a.msgpack.xz");  // relative to the working directory
    const auto r = run(root.command("tidescan", args));
    EXPECT_EQ(r.status, 0) << r.err;
    outputs.push_back(r.out);
  }
  // Checks the baseline against the records themselves; without this, four equally wrong outputs
  // would pass the comparison that follows.
  EXPECT_EQ(outputs[0], json_lines(records));
  for (const auto& out : outputs) EXPECT_EQ(out, outputs[0]);
}

}  // namespace
}  // namespace tidemark::testing
