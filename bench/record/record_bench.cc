// Records per second for the byte forms of a realistic mix of records: mostly
// float ranges of analog inputs and integer value changes, now and then a
// float value or integer range, a header and footer per file.

#include <benchmark/benchmark.h>

#include <random>

#include "record/codec.h"
#include "record/memory_source.h"

namespace tidemark {
namespace {

// Times encoding to and decoding from the byte forms over one fixed list of 10000 records. The
// list is built on first use from a constant seed and kept in a function-local static, so the
// benchmarks of a run share the same input. The encoding loops walk the list itself, while the
// decoding loops read a MessagePack stream encoded from it once and kept the same way. Results are
// handed to DoNotOptimize so that the compiler cannot drop the work being timed.
std::vector<Record> record_mix(size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> analog(0.0, 25.0);
  std::uniform_int_distribution<int> small(0, 3);
  std::uniform_int_distribution<int> signal(0, 199);
  std::uniform_int_distribution<int> kind(0, 99);
  double t = 1718000000.0;
  std::vector<Record> out;
  HeaderRecord header{"header", t, {}, {}};
  for (int i = 0; i < 200; ++i) header.keys.push_back("IORSH_AI_" + std::to_string(i));
  for (int i = 0; i < 100; ++i) header.keys.push_back("MEMSH_M_F_Flag" + std::to_string(i));
  // The first 200 keys are the IORSH_AI_ ones pushed above; the flag keys stay out of the
  // aggregated list.
  header.aggregated_keys.assign(header.keys.begin(), header.keys.begin() + 200);
  out.push_back(header);
  // One place is held back for the footer: with n = 10000 the loop stops at 9999 records, header
  // included. An n below 2 still gives a header and a footer.
  while (out.size() + 1 < n) {
    t += 0.0103127;
    const int k = kind(rng);
    // kind is uniform over 0 to 99, so the bounds act as percentages: on average 60 float ranges,
    // 30 integer changes, 7 integer ranges and 3 float values in a hundred.
    if (k < 60) {
      const double a = analog(rng), b = analog(rng);
      out.push_back(RangeRecord{RangeType::RangeFloat, "IORSH_AI_" + std::to_string(signal(rng)),
                                RecordNum::Float(std::min(a, b)), RecordNum::Float(std::max(a, b)), (a + b) / 2,
                                RangeReason::Timeout, t, t - 3.2});
    } else if (k < 90) {
      // Halving a draw of 0 to 199 gives 0 to 99, the numbers of the 100 flag keys in the header.
      out.push_back(ValueRecord{ValueType::ValueInteger, "MEMSH_M_F_Flag" + std::to_string(signal(rng) / 2),
                                RecordNum::Int(small(rng)), RecordNum::Int(small(rng)), ValueReason::Change, t,
                                t - 12.75});
    } else if (k < 97) {
      out.push_back(RangeRecord{RangeType::RangeInteger, "IORSH_AO_" + std::to_string(signal(rng)), RecordNum::Int(12),
                                RecordNum::Int(4095), 2047.5, RangeReason::OverMax, t, t - 0.1});
    } else {
      out.push_back(ValueRecord{ValueType::ValueFloat, "IORSH_LastContact", RecordNum::Float(analog(rng)), std::nullopt,
                                ValueReason::Forced, t, std::nullopt});
    }
  }
  out.push_back(FooterRecord{"footer", t});
  return out;
}

const std::vector<Record>& records() {
  static const std::vector<Record> r = record_mix(10000);
  return r;
}

const std::string& msgpack_stream() {
  static const std::string s = [] {
    std::string out;
    for (const Record& r : records()) encode_msgpack(r, out);
    return out;
  }();
  return s;
}

void BM_EncodeMsgpack(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    for (const Record& r : records()) {
      // encode_msgpack appends, so the string is emptied for each record; its storage is reused.
      buf.clear();
      encode_msgpack(r, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * records().size());
}
BENCHMARK(BM_EncodeMsgpack);

void BM_EncodeJson(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    for (const Record& r : records()) {
      buf.clear();
      encode_json(r, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * records().size());
}
BENCHMARK(BM_EncodeJson);

void BM_DecodeMsgpack(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    // Each iteration needs a new source and decoder to start again at the first record.
    MemorySource source(msgpack_stream());
    RecordDecoder decoder(source);
    while (auto r = decoder.decode_msgpack().record) {
      benchmark::DoNotOptimize(&*r);
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(state.iterations() * msgpack_stream().size());
}
BENCHMARK(BM_DecodeMsgpack);

// The reader's work per record once the bytes are decompressed.
void BM_DecodeThenJson(benchmark::State& state) {
  size_t n = 0;
  std::string line;
  for (auto _ : state) {
    MemorySource source(msgpack_stream());
    RecordDecoder decoder(source);
    while (auto r = decoder.decode_msgpack().record) {
      line.clear();
      encode_json(*r, line);
      line.push_back('\n');
      benchmark::DoNotOptimize(line.data());
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_DecodeThenJson);

}  // namespace
}  // namespace tidemark

BENCHMARK_MAIN();
