// The line rules of the item definition files.

#include "definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace qellibsh {
namespace {

using ::testing::HasSubstr;
using Items = std::vector<ItemDefinition>;

// Each case pairs a text with the exact lines expected. Of two carriage returns before a line feed
// only the second goes with it, and one in mid-line stays where it is.
TEST(SplitLines, LineFeedEndsALineAndTakesOneCarriageReturnWithIt) {
  struct Case {
    std::string contents;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\nb\r", {"a", "b\r"}},  // a last line without line feed keeps its CR
      {"\n\r\n\n", {"", "", ""}},
      {"\r", {"\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.contents), c.lines) << ::testing::PrintToString(c.contents);
  }
}

TEST(TypeToSize, KnownCodesOnly) {
  const std::vector<std::pair<char32_t, int32_t>> known = {{U'$', 63}, {U'B', 1}, {U'H', 1}, {U'O', 1},
                                                           {U'W', 2},  {U'M', 2}, {U'L', 4}, {U'D', 8}};
  for (const auto& [code, size] : known) EXPECT_EQ(type_to_size(code), size);
  // Lower case, space, carriage return and characters beyond ASCII are all unknown. The cast
  // prints the code as a number, since C++20 does not let a char32_t be streamed to a narrow
  // stream.
  for (const char32_t code : {U'b', U'd', U'X', U' ', U'\r', U'\0', U'=', U'é', U'€', U'\U0001F600'}) {
    EXPECT_EQ(type_to_size(code), std::nullopt) << static_cast<uint32_t>(code);
  }
}

// Accepted texts only: each must parse without error into exactly these items, in this order.
// Nothing is trimmed from a key, so spaces, tabs and even a carriage return before "=" stay in the
// name, and an empty key leaves just "IORSH_".
TEST(ParseDefinitions, LinesDefineItemsOrAreSkipped) {
  const std::string key250(250, 'k');  // "IORSH_" + 250 bytes = 256
  struct Case {
    std::string contents;
    Items items;
  };
  // In "a=D\rb=L" the lone carriage return ends no line, so this is one item of type D and the
  // rest is ignored. Of two byte-order marks at the start, the first is skipped and the second
  // becomes part of the name.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n\n\r\n", {}},
      {"//AI_1=D\n", {}},
      {"/x=D\n", {}},
      {";AI_1=D\n", {}},
      {"[Section=D]\n", {}},
      {"no equals sign\n", {}},
      {"\r\n;c=1\r\n[s]\r\n", {}},
      {"AI_1=D\n", {{"IORSH_AI_1", 'D'}}},
      {"  //AI_1=D\n", {{"IORSH_  //AI_1", 'D'}}},
      {" ;c=B\n", {{"IORSH_ ;c", 'B'}}},
      {"\t[s]=O\n", {{"IORSH_\t[s]", 'O'}}},
      {"=D\n", {{"IORSH_", 'D'}}},
      {" a b =L\n", {{"IORSH_ a b ", 'L'}}},
      {"x=Dyz=L\n", {{"IORSH_x", 'D'}}},
      {"dup=B\ndup=W\n", {{"IORSH_dup", 'B'}, {"IORSH_dup", 'W'}}},
      {"a=D\r\nb=B\r\n", {{"IORSH_a", 'D'}, {"IORSH_b", 'B'}}},
      {"cr\r=D\n", {{"IORSH_cr\r", 'D'}}},
      {"a=D\rb=L\n", {{"IORSH_a", 'D'}}},
      {"last=H\r", {{"IORSH_last", 'H'}}},
      {"t$=$\ntb=B\nth=H\nto=O\ntw=W\ntm=M\ntl=L\ntd=D",
       {{"IORSH_t$", '$'},
        {"IORSH_tb", 'B'},
        {"IORSH_th", 'H'},
        {"IORSH_to", 'O'},
        {"IORSH_tw", 'W'},
        {"IORSH_tm", 'M'},
        {"IORSH_tl", 'L'},
        {"IORSH_td", 'D'}}},
      {"é=D\n", {{"IORSH_é", 'D'}}},
      {key250 + "=L\n", {{"IORSH_" + key250, 'L'}}},
      // A byte-order mark is skipped at the very start of a file only.
      {"\xEF\xBB\xBF"
       "AI_1=D\n",
       {{"IORSH_AI_1", 'D'}}},
      {"\xEF\xBB\xBF"
       "\xEF\xBB\xBF"
       "a=D\n",
       {{"IORSH_\xEF\xBB\xBF"
         "a",
         'D'}}},
      {"a=D\n\xEF\xBB\xBF"
       "b=B\n",
       {{"IORSH_a", 'D'},
        {"IORSH_\xEF\xBB\xBF"
         "b",
         'B'}}},
      {"\xEF\xBB\xBF", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_definitions("IORSH", c.contents, "/r/iorsh.mem");
    EXPECT_EQ(parsed.error, std::nullopt) << ::testing::PrintToString(c.contents);
    EXPECT_EQ(parsed.items, c.items) << ::testing::PrintToString(c.contents);
  }
}

TEST(ParseDefinitions, RefusalsNameFileLineAndProblem) {
  // One byte past the longest key accepted: "IORSH_" is 6 bytes, and 6 + 251 = 257 exceeds 256.
  const std::string key251(251, 'k');
  struct Case {
    std::string contents;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a=D\n\xff=D\n", "line 2 of /r/iorsh.mem: \"\\x{ff}=D\" is not valid UTF-8 text"},
      {";\xc3\n", "line 1 of /r/iorsh.mem: \";\\x{c3}\" is not valid UTF-8 text"},
      {"a=\n", "line 1 of /r/iorsh.mem: no type code after \"=\" in \"a=\""},
      {"a=\r\n", "line 1 of /r/iorsh.mem: no type code after \"=\" in \"a=\""},
      {"a=\r", "line 1 of /r/iorsh.mem: unknown type code \"\\r\""},
      {"a=X\n", "line 1 of /r/iorsh.mem: unknown type code \"X\""},
      {"a=d\n", "line 1 of /r/iorsh.mem: unknown type code \"d\""},
      {"a b = L\n", "line 1 of /r/iorsh.mem: unknown type code \" \""},
      {"x==\n", "line 1 of /r/iorsh.mem: unknown type code \"=\""},
      {"; c\n\n[s]\na=éD\n", "line 4 of /r/iorsh.mem: unknown type code \"é\""},
      {"a=€\n", "line 1 of /r/iorsh.mem: unknown type code \"€\""},
      {key251 + "=D\n", "line 1 of /r/iorsh.mem: item name \"IORSH_" + key251 + "\" is 257 bytes long"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_definitions("IORSH", c.contents, "/r/iorsh.mem");
    ASSERT_TRUE(parsed.error.has_value()) << ::testing::PrintToString(c.contents);
    // A substring is enough because the message on name length goes on after the part given here.
    EXPECT_THAT(*parsed.error, HasSubstr(c.error));
    EXPECT_TRUE(parsed.items.empty());
  }
}

TEST(ReadItemDefinitions, FilesInOrderAndFatalWhenUnreadable) {
  tidemark::testing::TempDir dir;
  tidemark::testing::write_file(dir / "a.mem", "x=D\ny=B\nz=L\n");
  tidemark::testing::write_file(dir / "b.mem", "; memsh\nu=W\nv=$\n");
  const Items items = read_item_definitions({{"IORSH", dir / "a.mem"}, {"MEMSH", dir / "b.mem"}});
  EXPECT_EQ(items, (Items{{"IORSH_x", 'D'}, {"IORSH_y", 'B'}, {"IORSH_z", 'L'}, {"MEMSH_u", 'W'}, {"MEMSH_v", '$'}}));

  // EXPECT_EXIT runs the call in a child process, so the panic, which ends it with status 101,
  // leaves the test running. The readable first file does not help: the missing second one is
  // fatal.
  EXPECT_EXIT(read_item_definitions({{"IORSH", dir / "a.mem"}, {"MEMSH", dir / "missing.mem"}}),
              ::testing::ExitedWithCode(101),
              "could not open item definition file .*/missing\\.mem: No such file or directory");
  EXPECT_EXIT(read_item_definitions({{"IORSH", dir.path()}}), ::testing::ExitedWithCode(101),
              "could not read item definition file .*: Is a directory");
  tidemark::testing::write_file(dir / "bad.mem", "ok=D\nbad=Q\n");
  // The line number counts within bad.mem alone, not on from the three lines of a.mem.
  EXPECT_EXIT(read_item_definitions({{"IORSH", dir / "a.mem"}, {"MEMSH", dir / "bad.mem"}}),
              ::testing::ExitedWithCode(101), "panicked at 'line 2 of .*/bad\\.mem: unknown type code \"Q\"");
}

// The publisher lays out one record per definition line: a name defined
// again, in a file or across files of the same prefix, is a second item of
// that name in its own place, so every later item keeps its record.
TEST(ReadItemDefinitions, ANameDefinedAgainIsAnItemOfItsOwn) {
  // Both ways of repeating a name occur: x twice in one file with different types, z once in each
  // file.
  tidemark::testing::TempDir dir;
  tidemark::testing::write_file(dir / "a.mem", "x=D\ny=B\nx=W\nz=L\n");
  tidemark::testing::write_file(dir / "b.mem", "z=W\nu=W\n");
  const Items items = read_item_definitions({{"IORSH", dir / "a.mem"}, {"IORSH", dir / "b.mem"}});
  // Six definition lines give six items. Were the second x dropped, z of the first file would move
  // from index 3 to index 2, onto another item's record.
  EXPECT_EQ(
      items,
      (Items{
          {"IORSH_x", 'D'}, {"IORSH_y", 'B'}, {"IORSH_x", 'W'}, {"IORSH_z", 'L'}, {"IORSH_z", 'W'}, {"IORSH_u", 'W'}}));
}

}  // namespace
}  // namespace qellibsh
