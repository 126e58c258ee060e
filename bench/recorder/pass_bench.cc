// The work of one sampling pass over 2000 signals (1000 noisy analog, 1000
// digital): reading the values, the value and range steps, and encoding the
// records into the reused buffer. Files and compression are left out.
// Run: build/bench/recorder/recorder_pass_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <random>
#include <vector>

#include "generate_records.h"
#include "qellibsh/item_raw.h"
#include "record/codec.h"
#include "signal_info.h"

namespace tidemark {
namespace {

// Simulates the shared items that a sampling pass reads and times the pass over them. Store holds
// the raw items and changes their values; BM_Pass selects the signals once, then has each
// iteration publish new values, generate the records and encode them in the chosen form. Signals
// and records live across iterations, so each pass continues from the state the one before it
// left. The three captures differ only in the encoding, so subtracting steps_only from another
// gives roughly its encoding cost.
struct Store {
  std::vector<qellibsh::LibShItemRaw> raws = std::vector<qellibsh::LibShItemRaw>(2000);
  std::mt19937 rng{42};
  std::normal_distribution<double> noise{0.0, 0.05};

  Store() {
    for (int i = 0; i < 1000; ++i) {
      qellibsh::write_header(raws[i], fmt::format("IORSH_AI_{:04}", i), 'D', 8);
      qellibsh::write_header(raws[1000 + i], fmt::format("IORSH_DI_{:04}", i), 'B', 1);
    }
    publish();
  }
  void publish() {
    for (int i = 0; i < 1000; ++i) {
      // The base levels run from 50 to 56 by i % 7, with noise of standard deviation 0.05 around
      // them.
      const double v = 50.0 + i % 7 + noise(rng);
      std::memcpy(raws[i].data, &v, sizeof v);
    }
    raws[1000 + rng() % 1000].data[0] ^= 1;  // a digital input toggles now and then
  }
  std::vector<qellibsh::LibShItem> items() {
    std::vector<qellibsh::LibShItem> out;
    // The items get the addresses of elements of raws, so the vector must not be resized while
    // they are in use.
    for (auto& r : raws) out.emplace_back(nullptr, &r);
    return out;
  }
};

enum class Encode { None, Msgpack, Json };

void BM_Pass(benchmark::State& state, Encode encode) {
  Store store;
  std::vector<SignalInfo> signals = select_signals(store.items(), false);
  std::vector<Record> records;
  std::string buffer;
  double t = 1.7e9;
  size_t total_records = 0, total_bytes = 0;
  for (auto _ : state) {
    // Publishing stands in for the process that writes the values, so its cost is kept out of the
    // timing.
    state.PauseTiming();
    store.publish();
    state.ResumeTiming();
    t += 0.01;
    records.clear();
    generate_records(signals, t, false, records);
    for (const Record& r : records) {
      if (encode == Encode::Json) {
        encode_json(r, buffer);
        buffer.push_back('\n');
      } else if (encode == Encode::Msgpack) {
        encode_msgpack(r, buffer);
      }
    }
    total_records += records.size();
    // Taken before the buffer is cleared below; with Encode::None it adds 0.
    total_bytes += buffer.size();
    benchmark::DoNotOptimize(buffer.data());
    buffer.clear();
  }
  state.counters["records/pass"] = benchmark::Counter(static_cast<double>(total_records) / state.iterations());
  state.counters["bytes/pass"] = benchmark::Counter(static_cast<double>(total_bytes) / state.iterations());
}

BENCHMARK_CAPTURE(BM_Pass, steps_only, Encode::None)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Pass, msgpack, Encode::Msgpack)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Pass, json, Encode::Json)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tidemark

BENCHMARK_MAIN();
