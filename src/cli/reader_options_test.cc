/*
 * Runs real command lines through make_app(), parse() and ReaderOptions, then checks what
 * store_into() hands to a reader. A helper builds a fresh parser for each command line, so no
 * value or count carries over from one case to the next.
 */
#include "cli/reader_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace tidemark::cli {
namespace {

// A reader's own arguments, as store_into() sees them.
struct OwnArgs {
  // store_into() is a template that assigns by field name, so these names and types must fit the
  // ones in ReaderArgs.
  std::optional<std::vector<std::string>> filename;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::vector<std::string> key;
  std::optional<std::string> log_level;
  bool local = false;
  std::optional<std::string> index_dir;
  bool no_index = false;
};

// Parses `argv` with every shared option added; nothing on a parse error.
std::optional<OwnArgs> parse_shared(std::vector<const char*> argv) {
  auto app = make_app("test", "reader");
  ReaderOptions reader(*app);
  reader.add_files("");
  reader.add_since();
  reader.add_until();
  reader.add_key("");
  reader.add_log_level();
  reader.add_local("");
  reader.add_index_dir();
  // The program's name goes first, as in the argv of main.
  argv.insert(argv.begin(), "reader");
  // Refused command lines are expected here, so their error text is captured and dropped instead
  // of cluttering the test output.
  testing::internal::CaptureStderr();
  const std::optional<int> status = parse(*app, static_cast<int>(argv.size()), argv.data());
  testing::internal::GetCapturedStderr();
  // Any status means that the program would end now, so there are no arguments to look at.
  if (status) return std::nullopt;
  OwnArgs out;
  reader.store_into(out);
  return out;
}

// An option not given stays absent, even when given empty; --key gathers.
TEST(ReaderOptions, GivenOptionsAreStoredAndAbsentOnesStayAbsent) {
  const auto none = parse_shared({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->filename);
  EXPECT_FALSE(none->since);
  EXPECT_FALSE(none->until);
  EXPECT_TRUE(none->key.empty());
  EXPECT_FALSE(none->log_level);
  EXPECT_FALSE(none->local);
  EXPECT_FALSE(none->index_dir);
  EXPECT_FALSE(none->no_index);

  // File names stand on both sides of the options, and --since is given an empty value: it must
  // come back as "" and not as absent.
  const auto all = parse_shared({"a.xz", "--since", "", "--until", "now", "--key", "A*", "--key", "B", "--log-level",
                                 "debug", "--local", "--index-dir", "/i", "b.xz"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->filename, (std::vector<std::string>{"a.xz", "b.xz"}));
  EXPECT_EQ(all->since, "");
  EXPECT_EQ(all->until, "now");
  EXPECT_EQ(all->key, (std::vector<std::string>{"A*", "B"}));
  EXPECT_EQ(all->log_level, "debug");
  EXPECT_TRUE(all->local);
  EXPECT_EQ(all->index_dir, "/i");
  EXPECT_TRUE(parse_shared({"--no-index"})->no_index);
  EXPECT_FALSE(parse_shared({"--no-index", "--index-dir", "/i"})) << "the two exclude each other";
}

// Each of the four options is tried twice with a value, then once with none; both must be parse
// errors.
TEST(ReaderOptions, OnceOnlyOptionsRefuseASecondValue) {
  for (const char* name : {"--since", "--until", "--log-level", "--index-dir"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_shared({name, "a", name, "b"}));
    EXPECT_FALSE(parse_shared({name}));
  }
}

}  // namespace
}  // namespace tidemark::cli
