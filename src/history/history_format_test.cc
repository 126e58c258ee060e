#include "history/history_format.h"

#include <gtest/gtest.h>

namespace tidemark {
namespace {

TEST(NameBefore, IsAStrictWeakOrder) {
  EXPECT_FALSE(name_before("a", "a"));
  EXPECT_TRUE(name_before("A", "a"));
  EXPECT_FALSE(name_before("a", "A"));
  EXPECT_TRUE(name_before("a", "B"));
  EXPECT_TRUE(name_before("Z", "_"));
  EXPECT_TRUE(name_before("z", "_"));
  EXPECT_TRUE(name_before("ab", "abc"));
  EXPECT_TRUE(name_before("\x7f", "\x80"));  // bytes above ASCII compare unsigned
}

TEST(HistoryFormat, NamesAndStages) {
  EXPECT_EQ(history_file_name("/h", "20240131235959", 0, "msgpack"),
            "/h/signals.20240131235959.msgpack");
  EXPECT_EQ(history_file_name("/h", "20240131235959", 7, "jsons"),
            "/h/signals.20240131235959_007.jsons");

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

}  // namespace
}  // namespace tidemark
