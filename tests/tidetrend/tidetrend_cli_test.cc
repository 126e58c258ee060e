// tidetrend's command line, statuses and output file, on the real program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
    for (const char* part : {"--since", "--until", "--key", "--group", "--output", "--points", "--log-level", "FILENAME"}) {
      EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
  }
  const auto v = run(root.command("tidetrend", {"--version"}));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tidetrend 21.0.0\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--points", "x"}, {"--points", "1"}, {"-o"},
                                             {"--since", "2024-05-01", "--since", "2024-05-02"}}) {
    const auto r = run(root.command("tidetrend", args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(exists(root.log_file("tidetrend")));
  EXPECT_FALSE(exists(root / "trend.html"));
}

TEST(TidetrendCli, BadBoundIsStatusTwoAndWritesNothing) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  for (const auto& [opt, text, quoted] : {std::tuple{"--since", "20240501", "20240501T00:00"},
                                          std::tuple{"--until", "2024-05-01T12", "2024-05-01T12"}}) {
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

  // -o into a directory that does not exist: fatal, and nothing is left.
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "missing/page.html"}));
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(contains(r.err, "panicked at 'failed writing the page \"missing/page.html\"")) << r.err;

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
  // The output is a directory: the rename fails, the temporary file goes again.
  std::filesystem::create_directories(root / "dir.html");
  r = run(root.command("tidetrend", {"a.msgpack.xz", "-o", "dir.html"}));
  EXPECT_EQ(r.status, 101) << r.err;
  for (const auto& name : list_dir(root.path())) {
    EXPECT_EQ(name.find(".XXXXXX"), std::string::npos) << name;
    EXPECT_FALSE(name.rfind("dir.html.", 0) == 0) << "left behind: " << name;
  }
}

TEST(TidetrendCli, KeysThatMatchNothingAreOneWarnEach) {
  QelboxRoot root;
  write_history_file(root / "a.msgpack.xz", small_file());
  const auto r = run(root.command("tidetrend", {"a.msgpack.xz", "--key", "IORSH_*", "--key", "NOPE",
                                                "--key", "MEMSH_G_Operation", "--log-level", "warn"}));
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
  EXPECT_TRUE(contains(r.err, "[WARN] could not open log file " + root.path() + "/log/tidetrend.log: "))
      << r.err;
  EXPECT_TRUE(contains(read_file(root / "trend.html"), R"("name":"MEMSH_G_Operation")"));
}

}  // namespace
}  // namespace tidemark::testing
