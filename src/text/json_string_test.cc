// The one JSON string writer under the three sets of rules in use: each
// case is one input and what each set writes for it.

#include "text/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace tidemark {
namespace {

// Runs a table of inputs through append_json_string under each of the three constant rule sets and
// compares the exact output. A second test covers a set outside the constants, which takes the
// branch that builds its table on the spot, and checks that the worst input fills json_string_room
// exactly.
struct Case {
  const char* name;
  // A std::string with an explicit length can carry the zero byte of the control byte case, which
  // a plain literal would end at.
  std::string in;
  std::string record;  // kRecordJson
  std::string page;    // kPageJson
  std::string api;     // kApiJson
};

const Case kCases[] = {
    {"empty", "", "\"\"", "\"\"", "\"\""},
    {"plain", "a.b/c 1", "\"a.b/c 1\"", "\"a.b/c 1\"", "\"a.b/c 1\""},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"control bytes with short forms", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\u0008\u0009\u000a\u000c\u000d")",
     R"("\u0008\u0009\u000a\u000c\u000d")"},
    {"other control bytes", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
     R"("\u0000\u0001\u001f")"},
    {"end of a script element", "</script>&", "\"</script>&\"", R"("\u003c/script\u003e\u0026")",
     R"("\u003c/script\u003e\u0026")"},
    {"delete", "a\x7f", "\"a\x7f\"", "\"a\x7f\"", R"("a\u007f")"},
    {"UTF-8", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"",
     "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"bytes that are not UTF-8", "a\xff\xc3(\xe2\x82", "\"a\xff\xc3(\xe2\x82\"", "\"a\xff\xc3(\xe2\x82\"",
     R"("a\ufffd\ufffd(\ufffd\ufffd")"},
    {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\"\xc0\xaf\xed\xa0\x80\"", "\"\xc0\xaf\xed\xa0\x80\"",
     R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
};

TEST(JsonString, EachSetOfRulesWritesItsForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the writer appends after existing text.
    std::string record = "x";
    append_json_string(record, c.in, kRecordJson);
    EXPECT_EQ(record, "x" + c.record);
    std::string page;
    append_json_string(page, c.in, kPageJson);
    EXPECT_EQ(page, c.page);
    std::string api;
    append_json_string(api, c.in, kApiJson);
    EXPECT_EQ(api, c.api);
  }
}

TEST(JsonString, OtherRulesAndTheWorstCaseFitTheRoom) {
  // A set of rules not among the constants: each rule acts alone.
  const JsonStringRules del_only{.escape_delete = true};
  std::string out;
  append_json_string(out, "<\x7f\n", del_only);
  EXPECT_EQ(out, R"("<\u007f\u000a")");

  // 0x01 has no short form, so it takes six bytes under all three sets: 2 + 6 * 100 = 602, the
  // full room.
  const std::string worst(100, '\x01');
  std::string room(json_string_room(worst.size()), '\0');
  for (const JsonStringRules& rules : {kRecordJson, kPageJson, kApiJson}) {
    const char* end = write_json_string(room.data(), worst, rules);
    EXPECT_EQ(static_cast<size_t>(end - room.data()), room.size());
  }
}

}  // namespace
}  // namespace tidemark
