/*
 * Pins down the naming rules of history files with tables of names and paths: how names sort, how
 * a path is built from its parts, and which paths count as work files, stamped names or finished
 * files. The tests pass plain strings and create no files.
 */
#include "history/history_format.h"

#include <gtest/gtest.h>

namespace tidemark {
namespace {

TEST(NameBefore, IsAStrictWeakOrder) {
  EXPECT_FALSE(name_before("a", "a"));
  EXPECT_TRUE(name_before("A", "a"));
  EXPECT_FALSE(name_before("a", "A"));
  EXPECT_TRUE(name_before("a", "B"));
  // '_' lies between the upper-case and lower-case letters in ASCII, so this pair shows which way
  // case is folded: "z" sorts before "_" only when letters compare as upper case.
  EXPECT_TRUE(name_before("Z", "_"));
  EXPECT_TRUE(name_before("z", "_"));
  EXPECT_TRUE(name_before("ab", "abc"));
  EXPECT_TRUE(name_before("\x7f", "\x80"));  // bytes above ASCII compare unsigned
}

TEST(HistoryFormat, NamesAndStages) {
  // Counter 0 adds no suffix, while 7 becomes "_007", padded to three digits.
  EXPECT_EQ(history_file_name("/h", "20240131235959", 0, "msgpack"), "/h/signals.20240131235959.msgpack");
  EXPECT_EQ(history_file_name("/h", "20240131235959", 7, "jsons"), "/h/signals.20240131235959_007.jsons");

  const struct {
    const char* path;
    bool work;
  } cases[] = {
      {"/h/signals.20240131235959.msgpack_", true},
      {".msgpack_", true},
      {"/h/signals.20240131235959.msgpack.xz_", false},
      {"/h/signals.20240131235959.msgpack.xz", false},
      {"/h/signals.20240131235959.jsons_", false},
      {"/h/signals.20240131235959.MSGPACK_", false},
      {"msgpack_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_msgpack_work_file(c.path), c.work) << c.path;
}

TEST(HistoryFormat, StampsAndFinishedNames) {
  // The stamp needs exactly 14 digits and leaves out the counter, which must have three digits:
  // "_7" spoils the whole name.
  const struct {
    const char* path;
    const char* stamp;  // nullptr: not a history name
    bool finished;
  } cases[] = {
      {"/h/signals.20240131235959.msgpack.xz", "20240131235959", true},
      {"signals.20240131235959_007.msgpack.xz", "20240131235959", true},
      {"/h/signals.20240131235959.msgpack_", "20240131235959", false},
      {"/h/signals.20240131235959.msgpack.xz_", "20240131235959", false},
      {"/h/signals.20240131235959.jsons.xz", "20240131235959", false},
      {"/h/signals.20240131235959_7.msgpack.xz", nullptr, false},
      {"/h/signals.2024013123595.msgpack.xz", nullptr, false},
      {"/h/signals.2024-05-01_10-00-00.msgpack.xz", nullptr, false},
      {"/h/xsignals.20240131235959.msgpack.xz", nullptr, false},
      {"/signals.20240131235959.msgpack.xz/other", nullptr, false},
      {"/h/signals.20240131235959", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto stamp = history_stamp(c.path);
    EXPECT_EQ(stamp.has_value(), c.stamp != nullptr) << c.path;
    // A wrong presence is already reported above; this guard keeps an empty optional or a null
    // stamp from being used.
    if (stamp && c.stamp) {
      EXPECT_EQ(*stamp, c.stamp) << c.path;
    }
    EXPECT_EQ(is_finished_history_name(c.path), c.finished) << c.path;
  }
}

}  // namespace
}  // namespace tidemark
