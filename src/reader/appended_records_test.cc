#include "reader/appended_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fileio/file_status.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using namespace tidemark::testing;

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

AppendedRecords follower_of(const std::string& path) {
  const auto st = file_status(path);
  EXPECT_TRUE(st);
  return AppendedRecords(path, st ? st->st_dev : 0, st ? st->st_ino : 0);
}

/// Reads on, collecting the times of the records handed over; a footer stops it.
std::vector<double> read_on(AppendedRecords& tail, bool* found = nullptr, int* unfit = nullptr) {
  std::vector<double> times;
  const bool there = tail.read([&](DecodeResult& r) {
    if (r.unfit) {
      if (unfit) ++*unfit;
      return true;
    }
    times.push_back(get_t(*r.record));
    return !std::holds_alternative<FooterRecord>(*r.record);
  });
  if (found) *found = there;
  return times;
}

// A growing work file: each read takes what came since the last whole
// record, a record cut short waits, the footer ends it, a value that fits no
// record is passed over.
TEST(AppendedRecords, ReadsWhatWasAppendedUpToTheLastWholeRecord) {
  TempDir dir;
  const std::string path = dir / "signals.20261217100000.msgpack_";
  append(path, msgpack_bytes({header_at(100), value_at(101, 1)}));
  AppendedRecords tail = follower_of(path);
  EXPECT_EQ(read_on(tail), (std::vector<double>{100, 101}));
  const uint64_t after_two = tail.offset();
  EXPECT_EQ(static_cast<int64_t>(after_two), file_status(path)->st_size);

  const std::string third = msgpack_bytes({value_at(102, 2)});
  append(path, third.substr(0, third.size() - 1));  // still being written
  EXPECT_TRUE(read_on(tail).empty());
  EXPECT_EQ(tail.offset(), after_two);
  append(path, third.substr(third.size() - 1));
  EXPECT_EQ(read_on(tail), (std::vector<double>{102}));

  Record bad = value_at(103, 3);
  std::get<ValueRecord>(bad).k.assign(1, '\xff');  // a key that is not UTF-8
  append(path, msgpack_bytes({bad}));
  int unfit = 0;
  EXPECT_TRUE(read_on(tail, nullptr, &unfit).empty());
  EXPECT_EQ(unfit, 1);

  append(path, msgpack_bytes({value_at(104, 4), footer_at(105), value_at(106, 6)}));
  EXPECT_EQ(read_on(tail), (std::vector<double>{104, 105}));
  EXPECT_TRUE(tail.done());
  EXPECT_FALSE(tail.damage());
  EXPECT_TRUE(read_on(tail).empty());  // nothing after the footer
}

TEST(AppendedRecords, BytesThatAreNoMessagePackEndItForGood) {
  TempDir dir;
  const std::string path = dir / "signals.20261217100000.msgpack_";
  append(path, msgpack_bytes({header_at(100)}) + std::string("\xc1\xc1\xc1", 3));
  AppendedRecords tail = follower_of(path);
  EXPECT_EQ(read_on(tail), (std::vector<double>{100}));
  EXPECT_TRUE(tail.done());
  ASSERT_TRUE(tail.damage());
  append(path, msgpack_bytes({value_at(101, 1)}));
  EXPECT_TRUE(read_on(tail).empty());
}

TEST(AppendedRecords, AnotherFileUnderTheNameIsNotRead) {
  TempDir dir;
  const std::string path = dir / "signals.20261217100000.msgpack_";
  append(path, msgpack_bytes({header_at(100)}));
  AppendedRecords tail = follower_of(path);
  append(dir / "other", msgpack_bytes({header_at(200)}));  // made while the first is there: another inode
  ASSERT_EQ(::link(path.c_str(), (dir / "kept").c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  bool found = true;
  EXPECT_TRUE(read_on(tail, &found).empty());
  EXPECT_FALSE(found);
  ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
  EXPECT_TRUE(read_on(tail, &found).empty());
  EXPECT_FALSE(found);
}

// A long read decoded ahead on a thread of its own hands over what a read
// on one thread does: the same records and values that fit no record kind,
// up to the same point (a record cut short, a footer, damage), with the
// same offset and the same later reads.
TEST(AppendedRecords, ALongReadDecodedAheadGivesWhatOneThreadGives) {
  std::vector<Record> records = mixed_records(60000);  // a few MB: several pieces ahead
  ASSERT_TRUE(std::holds_alternative<FooterRecord>(records.back()));
  records.pop_back();  // a file still being written
  Record bad = value_at(5, 3);
  std::get<ValueRecord>(bad).k.assign(1, '\xff');
  const std::string body = msgpack_bytes({records.begin(), records.begin() + 30000}) + msgpack_bytes({bad}) +
                           msgpack_bytes({records.begin() + 30000, records.end()});
  const std::string last = msgpack_bytes({value_at(1e6, 1)});
  const struct {
    const char* what;
    std::string bytes;
    std::string later;  // appended after the first read
  } cases[] = {
      {"a record cut short at the end", body + last.substr(0, 5), last.substr(5)},
      {"a footer in the middle",
       msgpack_bytes({records.begin(), records.begin() + 41234}) + msgpack_bytes({footer_at(1e6)}) + body, last},
      {"damage after the records", body + std::string("\xc1\xc1", 2), last},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "signals.20261217100000.msgpack_";
    append(path, c.bytes);
    const auto st = file_status(path);
    ASSERT_TRUE(st);
    AppendedRecords ahead(path, st->st_dev, st->st_ino, 1), alone(path, st->st_dev, st->st_ino, UINT64_MAX);
    int unfit_ahead = 0, unfit_alone = 0;
    EXPECT_EQ(read_on(ahead, nullptr, &unfit_ahead), read_on(alone, nullptr, &unfit_alone)) << c.what;
    EXPECT_EQ(unfit_ahead, unfit_alone) << c.what;
    EXPECT_EQ(ahead.offset(), alone.offset()) << c.what;
    EXPECT_EQ(ahead.done(), alone.done()) << c.what;
    EXPECT_EQ(ahead.damage(), alone.damage()) << c.what;
    append(path, c.later);
    EXPECT_EQ(read_on(ahead), read_on(alone)) << c.what;
    EXPECT_EQ(ahead.offset(), alone.offset()) << c.what;
  }

  // A caller whose take() throws gets the exception, the thread stopped and joined.
  TempDir dir;
  const std::string path = dir / "signals.20261217100000.msgpack_";
  append(path, body);
  const auto st = file_status(path);
  ASSERT_TRUE(st);
  AppendedRecords ahead(path, st->st_dev, st->st_ino, 1);
  int taken = 0;
  EXPECT_THROW(ahead.read([&](DecodeResult&) {
    if (++taken == 20000) throw std::runtime_error("enough");
    return true;
  }),
               std::runtime_error);
}

}  // namespace
}  // namespace tidemark::reader
