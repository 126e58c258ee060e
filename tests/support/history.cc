/*
 * Encodes records as MessagePack, wraps them in xz files and decodes such files again, so that a
 * test can compare records with what a program reads or writes. The record builders feed
 * mixed_records, and History gets its records from the caller's `make`; write_history_file encodes
 * and compresses either kind. The way back runs from the directory listing through xz_decompress
 * to decode_records. brute_force_state and json_lines work out expected results from the records
 * in memory, without any file.
 */
#include "history.h"

#include <filesystem>
#include <map>
#include <regex>

#include "process.h"
#include "record/codec.h"

namespace tidemark::testing {

std::string msgpack_bytes(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) encode_msgpack(r, out);
  return out;
}

void write_history_file(const std::string& path, const std::vector<Record>& records) {
  write_file(path, xz_compress(msgpack_bytes(records)));
}

// All records are encoded into one growing string, so its size after each call is that record's
// end offset in the whole, not its own length.
std::vector<size_t> record_ends(const std::vector<Record>& records) {
  std::vector<size_t> ends;
  std::string bytes;
  for (const auto& r : records) {
    encode_msgpack(r, bytes);
    ends.push_back(bytes.size());
  }
  return ends;
}

void write_blocked_history_file(const std::string& path, const std::vector<Record>& records, size_t per_block) {
  const std::vector<size_t> ends = record_ends(records);
  std::vector<size_t> block_ends;
  // With 10 records and `per_block` 4, i is 4 and then 8, giving the ends of the 4th and 8th
  // record; the last 2 fall into the final block. With 8 records only i = 4 passes the test, so no
  // end is listed at the end of the data itself. `per_block` must be at least 1, or i would not
  // advance.
  for (size_t i = per_block; i < ends.size(); i += per_block) block_ends.push_back(ends[i - 1]);
  write_file(path, xz_compress_blocks(msgpack_bytes(records), block_ends));
}

std::vector<Record> mixed_records(size_t n) {
  std::vector<Record> out{header_at(1000)};
  for (size_t i = 0; i < n; ++i) {
    // A step back outweighs the 0.01 rise: record 9 is at 1000.09 and record 10 at 1000.05. Record
    // 3, at 999.98, even precedes the header's time.
    const double t = 1000 + 0.01 * static_cast<double>(i) - (i % 7 == 3 ? 0.05 : 0);
    if (i % 3 == 0) {
      out.push_back(value_at(t, static_cast<int32_t>(i % 11)));
    } else {
      out.push_back(range_at(t, -static_cast<double>(i % 13), static_cast<double>(i % 17) + 0.5));
    }
  }
  out.push_back(footer_at(1000 + 0.01 * static_cast<double>(n)));
  return out;
}

size_t work_file_bytes(const std::string& dir) {
  // regex_match must cover the whole name, so a finished file, without the trailing underscore, is
  // not counted.
  const std::regex work_file(R"(signals\..*\.msgpack_)");
  size_t n = 0;
  for (const auto& name : list_dir(dir)) {
    if (std::regex_match(name, work_file)) n += read_file(dir + "/" + name).size();
  }
  return n;
}

std::vector<Record> decode_records(const std::string& bytes) {
  StringSource source(bytes);
  RecordDecoder decoder(source);
  std::vector<Record> out;
  while (auto r = decoder.decode_msgpack().record) out.push_back(std::move(*r));
  return out;
}

std::vector<std::vector<Record>> decoded_history_files(const std::string& dir) {
  std::vector<std::vector<Record>> files;
  for (const auto& name : history_list(dir))
    files.push_back(decode_records(xz_decompress(read_file(dir + "/" + name))));
  return files;
}

::testing::AssertionResult same_records(const std::vector<Record>& got, const std::vector<Record>& want) {
  // The common part is compared first, so a differing record is reported ahead of a differing
  // count.
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure()
             << "record " << i << " is " << debug_string(got[i]) << ", not " << debug_string(want[i]);
    }
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " records, not " << want.size();
  }
  return ::testing::AssertionSuccess();
}

std::string json_lines(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    encode_json(r, out);
    out.push_back('\n');
  }
  return out;
}

Record header_at(double t, std::vector<std::string> keys) {
  HeaderRecord h;
  h.t = t;
  // Copies the first key before the next line moves `keys` away.
  if (!keys.empty()) h.aggregated_keys = {keys.front()};
  h.keys = std::move(keys);
  return h;
}

Record value_at(double t, int32_t v, const std::string& k) {
  ValueRecord r;
  r.type_ = ValueType::ValueInteger;
  r.k = k;
  r.v = RecordNum::Int(v);
  r.v_prev = RecordNum::Int(v - 1);
  r.reason = ValueReason::Change;
  r.t = t;
  return r;
}

Record range_at(double t, double min, double max, const std::string& k, std::optional<double> t_prev) {
  RangeRecord r;
  r.type_ = RangeType::RangeFloat;
  r.k = k;
  r.min = RecordNum::Float(min);
  r.max = RecordNum::Float(max);
  r.avg = (min + max) / 2;
  r.reason = RangeReason::Timeout;
  r.t = t;
  r.t_prev = t_prev ? *t_prev : t - 1.5;
  return r;
}

Record footer_at(double t) {
  FooterRecord f;
  f.t = t;
  return f;
}

History::History(const std::string& dir, const std::vector<FileLayout>& layout, const MakeFile& make) {
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < layout.size(); ++i) {
    files.push_back(make(layout[i].from, layout[i].to, static_cast<int>(i + 1)));
    paths.push_back(dir + "/" + layout[i].name);
    write_history_file(paths.back(), files.back());
  }
}

std::vector<Record> History::all() const {
  std::vector<Record> out;
  for (const auto& f : files) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<Record> brute_force_state(const std::vector<Record>& all, double t, const std::string& prefix) {
  std::map<std::string, Record> last;
  for (const auto& r : all) {
    const std::string* k = nullptr;
    if (const auto* g = std::get_if<RangeRecord>(&r)) k = &g->k;
    if (const auto* v = std::get_if<ValueRecord>(&r)) k = &v->k;
    // The last record in the order of `all` wins, not the one with the largest time: with times 5
    // and then 4 for a key and `t` = 6, the one at 4 stays. Headers and footers leave `k` null and
    // are passed over.
    if (k && get_t(r) <= t && k->starts_with(prefix)) last.insert_or_assign(*k, r);
  }
  std::vector<Record> out;
  for (auto& [k, r] : last) out.push_back(r);
  return out;
}

}  // namespace tidemark::testing
