#include "history.h"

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

size_t work_file_bytes(const std::string& dir) {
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

}  // namespace tidemark::testing
