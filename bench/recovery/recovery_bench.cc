// recovery_bench make FILE BYTES
//   writes an unfinished MessagePack signals file of about BYTES bytes, the
//   way a recorder with 1000 noisy analog and 1000 digital signals leaves it
//   when it is killed: a header, then each pass's range and value records,
//   the last record cut short.
// recovery_bench repair DIR
//   runs the start-up repair on DIR (logging at Info to standard error).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "cleanup.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "record/codec.h"

namespace {

using namespace tidemark;

constexpr int kAnalog = 1000;
constexpr int kDigital = 1000;

struct Analog {
  std::string k;
  double base;
  double lo, hi, sum;
  int n;
  double t_start;
};

std::string key(const char* kind, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "IORSH_%s_%04d", kind, i);
  return buf;
}

int make(const std::string& path, size_t bytes) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double t = 1706745600.0;

  HeaderRecord header{"header", t, {}, {}};
  std::vector<Analog> analog;
  for (int i = 0; i < kAnalog; ++i) {
    analog.push_back({key("AI", i), 20.0 + i * 0.37, 0, 0, 0, 0, t});
    header.keys.push_back(analog.back().k);
    header.aggregated_keys.push_back(analog.back().k);
  }
  std::vector<std::pair<std::string, int32_t>> digital;
  for (int i = 0; i < kDigital; ++i) {
    digital.push_back({key("DI", i), 0});
    header.keys.push_back(digital.back().first);
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  encode_msgpack(Record{header}, buf);
  size_t written = 0;
  while (written + buf.size() < bytes) {
    written += buf.size();
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
    t += 0.01;
    for (auto& a : analog) {
      const double v = a.base + noise(rng);
      if (a.n == 0) a.lo = a.hi = v, a.sum = 0;
      a.lo = std::min(a.lo, v), a.hi = std::max(a.hi, v), a.sum += v, ++a.n;
      if (unit(rng) >= 0.1) continue;  // about ten ranges a second
      const double r = unit(rng);
      const RangeReason reason = r < 0.1    ? RangeReason::Timeout
                                 : r < 0.55 ? RangeReason::OverMax
                                            : RangeReason::UnderMin;
      encode_msgpack(Record{RangeRecord{RangeType::RangeFloat, a.k, RecordNum::Float(a.lo), RecordNum::Float(a.hi),
                                        a.sum / a.n, reason, t, a.t_start}},
                     buf);
      a.n = 0;
      a.t_start = t;
    }
    for (auto& [k, v] : digital) {
      if (unit(rng) >= 0.005) continue;
      const int32_t prev = v;
      v = 1 - v;
      encode_msgpack(Record{ValueRecord{ValueType::ValueInteger, k, RecordNum::Int(v), RecordNum::Int(prev),
                                        ValueReason::Change, t, t - 1.0}},
                     buf);
    }
  }
  // The pass being written when the recorder died: cut inside a record.
  const size_t rest = std::min(buf.size(), bytes - written);
  out.write(buf.data(), static_cast<std::streamsize>(rest));
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) return make(argv[2], std::stoull(argv[3]));
  if (cmd == "repair" && argc == 3) {
    return run_main([&] {
      log::log_init(std::string("info"), "/dev/null", "info");
      cleanup(argv[2]);
      return 0;
    });
  }
  std::fprintf(stderr, "usage: recovery_bench make FILE BYTES | recovery_bench repair DIR\n");
  return 2;
}
