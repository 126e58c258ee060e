/*
 * Checks the tail reader against a plain filter over the same records in memory. history() builds
 * a repeatable list, write() encodes it to a file, with a partial record appended if asked, and
 * expected() picks by time what the reader should return. The cases run from a span of zero to one
 * longer than the file, and include an unfinished last record, an empty file and a missing one.
 */
#include "reader/work_file_tail.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "record/codec.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using testing::TempDir;

/// A work file of `seconds` of records, 10 a second with values of many
/// byte lengths, so that a byte inside a record often looks like a start.
std::vector<Record> history(int seconds) {
  std::vector<Record> out;
  HeaderRecord header;
  header.t = 1000;
  for (int i = 0; i < 10; ++i) header.keys.push_back("SIG_" + std::to_string(i));
  out.push_back(header);
  // The fixed seed gives the same values, and so the same record boundaries, on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  for (int i = 0; i < seconds * 10; ++i) {
    ValueRecord r;
    r.k = "SIG_" + std::to_string(i % 10);
    r.v = i % 3 == 0 ? RecordNum::Int(static_cast<int32_t>(i)) : RecordNum::Float(value(random));
    r.reason = ValueReason::Change;
    r.t = 1000 + i * 0.1;
    if (i % 2 == 0) r.t_prev = r.t - 0.05;
    out.push_back(r);
  }
  return out;
}

std::string write(const TempDir& dir, const std::vector<Record>& records, const std::string& cut_short = "") {
  std::string bytes;
  for (const Record& r : records) encode_msgpack(r, bytes);
  const std::string path = dir / "signals.20261218031500.msgpack_";
  std::ofstream(path, std::ios::binary) << bytes << cut_short;
  return path;
}

/// The records of `all` from `span` seconds before the newest one.
std::vector<Record> expected(const std::vector<Record>& all, double span) {
  std::vector<Record> out;
  for (const Record& r : all) {
    // A span of 0 keeps just the records as new as the last one; 1e9 puts the limit far below t =
    // 1000, so the header stays too.
    if (get_t(r) >= get_t(all.back()) - span) out.push_back(r);
  }
  return out;
}

TEST(WorkFileTail, GivesTheNewestSpanFromARecordBoundary) {
  TempDir dir;
  // 4000 s: about 2 MiB, so a long span needs the tail doubled.
  const std::vector<Record> all = history(4000);
  const std::string path = write(dir, all);
  for (const double span : {0.0, 60.0, 3000.0, 1e9}) {
    const WorkFileTail tail = read_work_file_tail(path, span);
    EXPECT_EQ(tail.error, "");
    EXPECT_EQ(tail.records, expected(all, span)) << span;
    // 60 s is about 600 of the 40,000 value records, so the tail has to begin well inside the
    // file.
    if (span <= 60) {
      EXPECT_FALSE(tail.from_start) << span;
    }
  }
  EXPECT_TRUE(read_work_file_tail(path, 1e9).from_start);
}

TEST(WorkFileTail, EndsAtTheLastWholeRecordOfAFileBeingWritten) {
  TempDir dir;
  const std::vector<Record> all = history(3000);
  std::string next = encode_msgpack(all.back());
  const std::string path = write(dir, all, next.substr(0, next.size() / 2));
  EXPECT_EQ(read_work_file_tail(path, 60).records, expected(all, 60));
}

TEST(WorkFileTail, ASmallFileIsReadFromItsStartAndAMissingOneIsAnError) {
  TempDir dir;
  // The times run from 1000 to 1004.9, so a span of 60 reaches back past the header.
  const std::vector<Record> all = history(5);
  const WorkFileTail tail = read_work_file_tail(write(dir, all), 60);
  EXPECT_TRUE(tail.from_start);
  EXPECT_EQ(tail.records, all);

  const std::string empty = dir / "empty.msgpack_";
  std::ofstream{empty};
  EXPECT_TRUE(read_work_file_tail(empty, 60).records.empty());
  EXPECT_NE(read_work_file_tail(dir / "missing", 60).error, "");
}

}  // namespace
}  // namespace tidemark::reader
