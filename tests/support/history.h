#pragma once
// History files for tests: records encoded as the recorder writes them
// (MessagePack, one xz stream), and small builders for records. Byte strings
// are read back through record/test_util.h's StringSource.

#include <optional>
#include <string>
#include <vector>

#include "record/codec.h"
#include "record/record.h"
#include "record/test_util.h"

namespace tidemark::testing {

/// The MessagePack bytes of `records`, one after another.
std::string msgpack_bytes(const std::vector<Record>& records);

/// Writes `records` to `path` as a complete history file.
void write_history_file(const std::string& path, const std::vector<Record>& records);

/// The bytes so far in the recorder's work files ("signals.….msgpack_") of `dir`.
size_t work_file_bytes(const std::string& dir);

/// The records of MessagePack bytes, up to the first that cannot be decoded.
std::vector<Record> decode_records(const std::string& bytes);

/// The reader's output for `records`: one encode_json line each.
std::string json_lines(const std::vector<Record>& records);

Record header_at(double t, std::vector<std::string> keys = {"IORSH_AI_1", "MEMSH_G_Operation"});
Record value_at(double t, int32_t v, const std::string& k = "MEMSH_G_Operation");
Record range_at(double t, double min, double max, const std::string& k = "IORSH_AI_1",
                std::optional<double> t_prev = std::nullopt);  // default: t - 1.5
Record footer_at(double t);

}  // namespace tidemark::testing
