#pragma once
// History files for tests: records encoded as the recorder writes them
// (MessagePack, one xz stream), and small builders for records. Byte strings
// are read back through record/test_util.h's StringSource.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/codec.h"
#include "record/record.h"
#include "record/test_util.h"

namespace tidemark::testing {

/// The MessagePack bytes of `records`, one after another.
std::string msgpack_bytes(const std::vector<Record>& records);

/// Writes `records` to `path` as a complete history file.
void write_history_file(const std::string& path, const std::vector<Record>& records);

/// Where each record ends in msgpack_bytes(records).
std::vector<size_t> record_ends(const std::vector<Record>& records);

/// Writes `records` to `path` as a complete history file of several xz
/// blocks, each ending after `per_block` records, as the recorder ends them
/// at record boundaries.
void write_blocked_history_file(const std::string& path, const std::vector<Record>& records, size_t per_block);

/// A header, `n` range and value records of two signals whose times rise
/// but now and then step back a little (so the largest time of a stretch is
/// not always its last), and a footer.
std::vector<Record> mixed_records(size_t n);

/// The bytes so far in the recorder's work files ("signals.….msgpack_") of `dir`.
size_t work_file_bytes(const std::string& dir);

/// The records of MessagePack bytes, up to the first that cannot be decoded.
std::vector<Record> decode_records(const std::string& bytes);

/// The records of each history file of `dir` (finished files, xz), in the
/// order of the directory's listing (history_list).
std::vector<std::vector<Record>> decoded_history_files(const std::string& dir);

/// Whether `got` and `want` hold the same records; else where they first
/// differ, with those records in their debug form (not every byte of both).
::testing::AssertionResult same_records(const std::vector<Record>& got, const std::vector<Record>& want);

/// The reader's output for `records`: one encode_json line each.
std::string json_lines(const std::vector<Record>& records);

Record header_at(double t, std::vector<std::string> keys = {"IORSH_AI_1", "MEMSH_G_Operation"});
Record value_at(double t, int32_t v, const std::string& k = "MEMSH_G_Operation");
Record range_at(double t, double min, double max, const std::string& k = "IORSH_AI_1",
                std::optional<double> t_prev = std::nullopt);  // default: t - 1.5
Record footer_at(double t);

/// Where one history file goes and the span of its records.
struct FileLayout {
  std::string name;
  double from, to;  // in the test's own unit (its `make` turns them into times)
};

/// History files written into `dir` (made when missing), one per entry of
/// `layout`, each with the records `make(from, to, seed)` gives, seed 1 for
/// the first file, 2 for the next, …
struct History {
  using MakeFile = std::function<std::vector<Record>(double from, double to, int seed)>;
  History(const std::string& dir, const std::vector<FileLayout>& layout, const MakeFile& make);

  std::vector<std::vector<Record>> files;  // in the order of the layout
  std::vector<std::string> paths;
  /// Every record of every file, file after file.
  std::vector<Record> all() const;
};

/// The state at `t` worked out from every record: the last value or range
/// record of each signal whose key starts with `prefix`, at or before `t`,
/// in key order.
std::vector<Record> brute_force_state(const std::vector<Record>& all, double t, const std::string& prefix = "");

}  // namespace tidemark::testing
