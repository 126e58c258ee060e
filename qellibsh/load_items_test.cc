// load_items on a real shared region: the headers it writes, what it leaves
// alone, the life of the mapping, its trace messages and its refusals.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "libsh.h"
#include "logging/log.h"
#include "store_fixture.h"

namespace qellibsh {
namespace {

using tidemark::testing::read_file;
using tidemark::testing::read_shm;
using tidemark::testing::write_shm;

const std::string kLongKey(250, 'n');  // "MEMSH_" + 250 bytes: a 256-byte name

// Reads the length field at offset 260 of a record, so record 1 is read at byte 588. The copy
// avoids an unaligned access into the string and takes the bytes in host order.
int32_t length_at(const std::string& region, size_t record) {
  int32_t v;
  std::memcpy(&v, region.data() + record * 328 + 260, 4);
  return v;
}

// Names of /dev/shm objects this process maps or holds open.
bool process_uses(const std::string& shm) {
  const std::string path = "/dev/shm/" + shm;
  // A mapping stays listed here after its descriptor is closed, and an open descriptor need not be
  // mapped, so both places are searched.
  if (read_file("/proc/self/maps").find(path) != std::string::npos) return true;
  for (const auto& fd : tidemark::testing::list_dir("/proc/self/fd")) {
    char target[4096];
    // readlink adds no NUL, so the returned count sets the string's length. A descriptor that has
    // gone since the listing gives -1 and is passed over.
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

TEST_F(StoreTest, WritesHeadersAndLeavesReservedBytesAndDataAlone) {
  // The line starting with ";" takes up no record, and "=W" has an empty key, which leaves the
  // bare prefix "IORSH_" as its name.
  const auto defs = files("a=D\n; skipped=L\nb=B\n=W\n", "c=$\n" + kLongKey + "=L\n");
  const std::string before = pattern(6);  // one record more than defined
  write_shm(shm_, before);

  const auto items = load_items(defs);
  ASSERT_EQ(items.size(), 5u);
  const std::vector<std::string> names = {"IORSH_a", "IORSH_b", "IORSH_", "MEMSH_c", "MEMSH_" + kLongKey};
  const std::string types = "DBW$L";
  // These are the value sizes of the type codes, not the size of the data field: "$" gives 63
  // although the field has 64 bytes.
  const std::vector<int32_t> lengths = {8, 1, 2, 63, 4};
  const std::string after = region();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const size_t at = i * 328;
    EXPECT_EQ(items[i].name(), names[i]);
    EXPECT_EQ(static_cast<const void*>(items[i].raw()), static_cast<const char*>(items[0].allocation().addr()) + at);
    std::string name_field = names[i];
    // Padding the expected name to 256 bytes also proves that the old pattern behind a short name
    // was overwritten.
    name_field.resize(256, '\0');
    EXPECT_EQ(after.substr(at, 256), name_field);
    EXPECT_EQ(after[at + 256], types[i]);
    EXPECT_EQ(after.substr(at + 257, 3), before.substr(at + 257, 3));
    EXPECT_EQ(length_at(after, i), lengths[i]);
    EXPECT_EQ(after.substr(at + 264, 64), before.substr(at + 264, 64));
  }
  // The sixth record, from byte 1640 on, has no definition and must stay as it was.
  EXPECT_EQ(after.substr(5 * 328), before.substr(5 * 328));
  // The count follows the definitions, not the region, which has room for six records.
  EXPECT_EQ(items[0].allocation().count(), 5u);
}

TEST_F(StoreTest, CreatesAMissingRegionOfExactlyTheNeededSize) {
  const auto defs = files("a=D\nb=B\n", "c=W\n");
  ASSERT_FALSE(tidemark::testing::shm_exists(shm_));
  const auto items = load_items(defs);
  ASSERT_EQ(items.size(), 3u);
  const std::string after = region();
  ASSERT_EQ(after.size(), 3u * 328);
  EXPECT_EQ(after.substr(264, 64), std::string(64, '\0'));
  EXPECT_EQ(items[2].name(), "MEMSH_c");
  // The header just written supplies the type "W" and the new object supplies zero data, so the
  // result is a Word and not the Double that a zero type byte would give.
  EXPECT_EQ(items[2].value(), LibShItemRawValue::Word(0));
}

TEST_F(StoreTest, MappingLivesUntilTheLastItemGoes) {
  const auto defs = files("a=D\nb=B\n", "");
  std::optional<LibShItem> kept;
  {
    auto items = load_items(defs);
    EXPECT_TRUE(process_uses(shm_));
    // This copy outlives the vector, so it alone holds the allocation once the block ends.
    kept = items[1];
  }
  EXPECT_TRUE(process_uses(shm_));
  EXPECT_EQ(kept->name(), "IORSH_b");
  kept.reset();
  // Dropping the last copy must both unmap the view and close the descriptor, since either one
  // would be found here.
  EXPECT_FALSE(process_uses(shm_));
  EXPECT_TRUE(tidemark::testing::shm_exists(shm_));  // never unlinked
}

TEST_F(StoreTest, NoItemsWithAnExistingRegionGiveAnEmptyListAndReleaseAtOnce) {
  // Neither line defines an item, so the needed size is 0 and the region must not be created or
  // resized.
  const auto defs = files("; nothing\n", "[none]\n");
  const std::string before = pattern(2);
  write_shm(shm_, before);
  EXPECT_TRUE(load_items(defs).empty());
  EXPECT_FALSE(process_uses(shm_));
  EXPECT_EQ(region(), before);

  // With size 0 and nothing needed, the object is neither sized nor mapped, and load_items must
  // cope with a null view address.
  write_shm(shm_, "");  // an existing but empty region
  EXPECT_TRUE(load_items(defs).empty());
  EXPECT_FALSE(process_uses(shm_));
}

// Runs load_items in a child with trace logging to a file; returns the
// messages of target "qellibsh" in order.
std::vector<std::string> traced_messages(const std::vector<std::pair<std::string, std::string>>& defs,
                                         const std::string& dir) {
  const std::string err = dir + "/stderr";
  // The body runs in a child process, so its log setup and redirected stderr don't affect the
  // other tests. Its output goes to the file, which is why the pattern for the captured stderr is
  // empty. An empty item list exits with 1 and fails the expectation.
  EXPECT_EXIT(
      {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        tidemark::log::log_init(std::string("trace"), dir + "/trace.log", "info");
        const auto items = load_items(defs);
        std::exit(items.empty() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> out;
  // Keeps only trace lines of this target that name a source file under qellibsh/; the last group
  // captures the message without its log prefix.
  const std::regex line(R"(.* \[TRACE\] \(1\) qellibsh: \[qellibsh/[a-z_]+\.cc:\d+\] (.*))");
  for (const auto& l : tidemark::testing::lines(read_file(err))) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

// Builds the expected record text separately from debug_string, so a change to the log format
// shows up as a failure.
std::string debug_form(const std::string& name, int type_, int length, int data0) {
  std::string bytes;
  for (size_t i = 0; i < 256; ++i) {
    if (i != 0) bytes += ", ";
    // Name bytes print as signed numbers, so 0xC3 would appear as -61, and positions past the name
    // print as 0.
    bytes += std::to_string(i < name.size() ? static_cast<int>(static_cast<int8_t>(name[i])) : 0);
  }
  return "LibShItemRaw { name: [" + bytes + "], type_: " + std::to_string(type_) +
         ", length: " + std::to_string(length) + ", data: " + std::to_string(data0) + " }";
}

TEST_F(StoreTest, TraceMessagesShowTheRecordsAsFound) {
  // The input mixes a CRLF ending, a comment, a blank line and a last line without a newline;
  // three items must still come out.
  const auto defs = files("x=D\r\n;c\nyé=B\n", "\nz=W");
  // Record 0 already carries a header, as after an earlier run; record 1 has
  // a negative type byte and a first data byte above 127.
  std::string before(3 * 328, '\0');
  std::memcpy(before.data(), "IORSH_x", 7);
  before[256] = 'D';
  before[260] = 8;
  before[264] = 42;
  before[328 + 256] = static_cast<char>(0xF0);
  before[328 + 260] = static_cast<char>(0xFF);
  before[328 + 261] = static_cast<char>(0xFF);
  before[328 + 262] = static_cast<char>(0xFF);
  before[328 + 263] = static_cast<char>(0xFF);
  before[328 + 264] = static_cast<char>(200);
  write_shm(shm_, before);

  const auto messages = traced_messages(defs, dir_.path());
  // Three definition lines, six messages about the count, sizes, mapping and access test, and one
  // message per record make twelve.
  ASSERT_EQ(messages.size(), 12u) << ::testing::PrintToString(messages);
  // In record 1 the type byte 0xF0 reads as -16, four 0xFF bytes give a length of -1, and the data
  // byte stays unsigned at 200.
  const std::vector<std::string> records = {debug_form("IORSH_x", 68, 8, 42), debug_form("", -16, -1, 200),
                                            debug_form("", 0, 0, 0)};
  EXPECT_EQ(messages[0], "XLINE x=D");
  EXPECT_EQ(messages[1], "XLINE yé=B");
  EXPECT_EQ(messages[2], "XLINE z=W");
  EXPECT_EQ(messages[3], "THE_COUNT 3");
  EXPECT_EQ(messages[4], "ITEM_SIZE 328");
  EXPECT_EQ(messages[5], "THE_SIZE 984");
  // Handle and address vary between runs, so only their form is checked; the address ends in 000
  // because mappings are page-aligned.
  EXPECT_TRUE(std::regex_match(messages[6], std::regex("SHM [0-9]+ 0x[0-9a-f]+000"))) << messages[6];
  EXPECT_EQ(messages[7], "MEM access test - prepare for possible crash");
  EXPECT_EQ(messages[8], "MEM [" + records[0] + ", " + records[1] + ", " + records[2] + "] success");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[9 + i], "ITEM " + std::to_string(i) + " " + records[i]);
  }
  // The headers were written after the messages.
  EXPECT_EQ(region().substr(328, 9), "IORSH_y\xc3\xa9");
}

// The refusals: status 101, a reason naming the file, the line and the
// problem, and the region exactly as it was.
TEST_F(StoreTest, RefusalsEndBeforeTheRegionIsTouched) {
  struct Case {
    std::string iorsh;
    std::string memsh;
    std::string reason;  // extended regex
  };
  // The first five rows fail on a definition, the last on the region's size. Comment and blank
  // lines count towards the line number, as rows three and five show. The long name has 6 + 250 +
  // 1 = 257 bytes, one over the limit, and four items need 4 × 328 = 1312 bytes where the region
  // has 984.
  const std::vector<Case> cases = {
      {"a=D\n", "ok=B\nb\xfe=D\n", "line 2 of .*/memsh\\.mem: \"b\\\\x\\{fe\\}=D\" is not valid UTF-8"},
      {"a=D\nb=\n", "", "line 2 of .*/iorsh\\.mem: no type code after \"=\" in \"b=\""},
      {"a=D\n", "; c\n" + kLongKey + "x=D\n", "line 2 of .*/memsh\\.mem: item name \"MEMSH_n+x\" is 257 bytes long"},
      {"a=D\nb=Z\n", "", "line 2 of .*/iorsh\\.mem: unknown type code \"Z\""},
      {"a=D\n\nb=äD\n", "", "line 3 of .*/iorsh\\.mem: unknown type code \"ä\""},
      {"a=D\nb=B\nc=L\n", "d=W\n",
       "shared-memory region \"/" + shm_ + "\" is 984 bytes long, shorter than the 1312 bytes"},
  };
  const std::string before = pattern(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto defs = files(c.iorsh, c.memsh);
    write_shm(shm_, before);
    // The call ends the child process only, but the region is shared, so a write made there before
    // the refusal would show in the comparison below.
    EXPECT_EXIT(load_items(defs), ::testing::ExitedWithCode(101), "thread 'main' panicked at '" + c.reason);
    EXPECT_EQ(region(), before);
  }
}

TEST_F(StoreTest, NoItemsAndNoRegionIsRefusedWithoutCreatingIt) {
  const auto defs = files("; nothing\n", "");
  EXPECT_EXIT(load_items(defs), ::testing::ExitedWithCode(101),
              "no items are defined in .*/iorsh\\.mem and .*/memsh\\.mem, and shared-memory "
              "region \"/" +
                  shm_ + "\" does not exist yet");
  // With no items, load_items opens without permission to create, so the refusal must leave no new
  // object behind.
  EXPECT_FALSE(tidemark::testing::shm_exists(shm_));
}

}  // namespace
}  // namespace qellibsh
