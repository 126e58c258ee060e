#include "reader/many_record_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "reader/find_interesting_files.h"
#include "support/history.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using namespace tidemark::testing;

/// A header at `start`, `n` values a second apart, a footer.
std::vector<Record> file_records(double start, int n) {
  std::vector<Record> r = {header_at(start)};
  for (int i = 1; i <= n; ++i) r.push_back(value_at(start + i, i));
  r.push_back(footer_at(start + n + 1));
  return r;
}

std::vector<Record> slice(const std::vector<Record>& r, size_t from, size_t to) {
  return {r.begin() + static_cast<std::ptrdiff_t>(from), r.begin() + static_cast<std::ptrdiff_t>(to)};
}

/// The recorder finishing the file B of `dir` after `written` of `records`
/// were in its work file: what the finished file holds, or leaves it out.
struct Finish {
  const char* name;
  size_t read_first;  // records taken from the stream before the recorder finishes B
  std::function<void(const std::string& base, const std::vector<Record>&)> finish;
  size_t expected_from_b;  // records of B in the whole stream
  bool left_out;
};

TEST(ManyRecordReaderWholeWindow, AWorkFileFinishedDuringTheRunGoesOnInItsFinishedFile) {
  const auto a = file_records(0, 10);
  const auto b = file_records(100, 50);
  const size_t written = 20;  // records in B's work file, then half of the next one
  const auto xz = [](const std::string& base, const std::vector<Record>& r) { write_history_file(base + ".xz", r); };
  const Finish cases[] = {
      // Finished while the stream was still in A: B is read from its finished file.
      {"before B is reached", 5, xz, b.size(), false},
      // Finished while B's work file was read: the records after the 12th
      // come from the finished file, none twice.
      {"while B is read", a.size() + 12, xz, b.size(), false},
      // The rename to B.xz failed, so the uncompressed copy is the finished file.
      {"rename failed", a.size() + 12,
       [](const std::string& base, const std::vector<Record>& r) { write_file(base, msgpack_bytes(r)); }, b.size(),
       false},
      // No finished file, or one that does not begin with what was read: left out, said.
      {"finished file missing", a.size() + 12, [](const std::string&, const std::vector<Record>&) {}, written, true},
      {"finished file of other records", a.size() + 12,
       [](const std::string& base, const std::vector<Record>&) {
         write_history_file(base + ".xz", file_records(500, 50));
       },
       written, true},
      {"missing before B is reached", 5, [](const std::string&, const std::vector<Record>&) {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "signals.20240501100000.msgpack";
    write_history_file(dir / "signals.20240501090000.msgpack.xz", a);
    write_file(base + "_", msgpack_bytes(slice(b, 0, written)) + msgpack_bytes({b[written]}).substr(0, 5));

    ManyRecordReader reader({dir / "signals.20240501090000.msgpack.xz", base + "_"}, true, "test");
    std::vector<Record> got;
    while (got.size() < c.read_first) got.push_back(*reader.next());
    ASSERT_EQ(::unlink((base + "_").c_str()), 0);
    c.finish(base, b);
    while (auto r = reader.next()) got.push_back(std::move(*r));

    EXPECT_EQ(json_lines(got), json_lines(a) + json_lines(slice(b, 0, c.expected_from_b)));
    EXPECT_EQ(reader.left_out(), c.left_out);
  }
}

TEST(ManyRecordReaderWholeWindow, ALiveWorkFileEndsAtItsLastCompleteRecord) {
  TempDir dir;
  const auto b = file_records(100, 50);
  const std::string work = dir / "signals.20240501100000.msgpack_";
  write_file(work, msgpack_bytes(slice(b, 0, 20)) + msgpack_bytes({b[20]}).substr(0, 5));
  // A finished file beside a work file that is still there is not followed.
  write_history_file(dir / "signals.20240501100000.msgpack.xz", b);
  ManyRecordReader reader({work}, true, "test");
  std::vector<Record> got;
  while (auto r = reader.next()) got.push_back(std::move(*r));
  EXPECT_EQ(json_lines(got), json_lines(slice(b, 0, 20)));
  EXPECT_FALSE(reader.left_out());
}

TEST(FindInterestingFiles, AWorkFileBesideItsFinishedFileIsNotACandidate) {
  TempDir dir;
  const auto a = file_records(0, 10);
  const auto b = file_records(100, 10);
  const auto c = file_records(200, 10);
  const std::string a_xz = dir / "signals.20240501090000.msgpack.xz";
  const std::string b_base = dir / "signals.20240501100000.msgpack";
  const std::string c_base = dir / "signals.20240501110000.msgpack";
  write_history_file(a_xz, a);
  // B between the rename and the removal of its work file; C being written.
  write_history_file(b_base + ".xz", b);
  write_file(b_base + "_", msgpack_bytes(b));
  write_history_file(b_base + ".xz_", b);
  write_file(c_base + "_", msgpack_bytes(c));
  write_history_file(c_base + ".xz_", c);
  const std::vector<std::string> all = {a_xz,         b_base + ".xz",  b_base + ".xz_",
                                        b_base + "_", c_base + ".xz_", c_base + "_"};

  EXPECT_EQ(find_interesting_files(all, {{}, {}, true}, "test"),
            (std::vector<std::string>{a_xz, b_base + ".xz", c_base + "_"}));
  // Without the whole window no work file is read plainly; B's compressed
  // twin would double B.
  EXPECT_EQ(find_interesting_files(all, {{}, {}, false}, "test"),
            (std::vector<std::string>{a_xz, b_base + ".xz", c_base + ".xz_"}));
}

}  // namespace
}  // namespace tidemark::reader
