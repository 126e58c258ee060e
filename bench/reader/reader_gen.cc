// reader_gen [--fast] OUTPUT [RECORDS]: writes a history file of RECORDS
// records (default 1000000) as the recorder does (MessagePack records in one
// xz stream, preset 6, CRC64): a header, a mix that follows a plant of 200
// analog and 100 integer signals sampled every 10 ms, and a footer.
// --fast compresses with preset 1's speed but preset 6's 8 MiB dictionary,
// so that decoding needs the same memory as for the recorder's files.

#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "record/codec.h"
#include "record/record.h"
#include "xz_file.h"

namespace {

using namespace tidemark;

struct Analog {
  std::string name;
  double level;
  double t_prev;
};

struct Digital {
  std::string name;
  int32_t value;
  double t_prev;
};

}  // namespace

int main(int argc, char** argv) {
  const bool fast = argc > 1 && std::string(argv[1]) == "--fast";
  if (fast) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: reader_gen [--fast] OUTPUT [RECORDS]\n");
    return 2;
  }
  const long total = argc == 3 ? std::atol(argv[2]) : 1000000;
  if (total < 2) {
    std::fprintf(stderr, "reader_gen: RECORDS must be at least 2\n");
    return 2;
  }
  std::mt19937_64 gen(20240501);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  double t = 1714557600.0 + 0.1234567;  // clock readings carry 100 ns steps
  std::vector<Analog> analog;
  std::vector<Digital> digital;
  HeaderRecord header;
  header.t = t;
  for (int i = 1; i <= 200; ++i) {
    analog.push_back({"IORSH_AI_" + std::to_string(i), 100 * unit(gen), t});
    header.keys.push_back(analog.back().name);
    header.aggregated_keys.push_back(analog.back().name);
  }
  for (int i = 1; i <= 100; ++i) {
    digital.push_back({(i % 4 ? "IORSH_DI_" : "MEMSH_G_State_") + std::to_string(i), 0, t});
    header.keys.push_back(digital.back().name);
  }

  bench::XzFile out("reader_gen", argv[1], fast ? 1 : 6);
  std::string buf;
  encode_msgpack(Record{header}, buf);
  const std::vector<double> reasons_weights = {0.05, 0.3, 0.3, 0.35};
  std::discrete_distribution<int> reason(reasons_weights.begin(), reasons_weights.end());
  for (long n = 1; n < total - 1; ++n) {
    t += 0.01 + 1e-7 * static_cast<double>(gen() % 2000);
    if (unit(gen) < 0.7) {  // an analog range closes
      Analog& a = analog[gen() % analog.size()];
      const double lo = a.level - unit(gen);
      const double hi = a.level + unit(gen);
      RangeRecord r;
      r.k = a.name;
      r.min = RecordNum::Float(lo);
      r.max = RecordNum::Float(hi);
      r.avg = lo + (hi - lo) * unit(gen);
      r.reason = static_cast<RangeReason>(reason(gen));
      r.t = t;
      r.t_prev = a.t_prev;
      a.t_prev = t;
      a.level += unit(gen) - 0.5;
      encode_msgpack(Record{r}, buf);
    } else {  // an integer signal changes
      Digital& d = digital[gen() % digital.size()];
      ValueRecord v;
      v.type_ = ValueType::ValueInteger;
      v.k = d.name;
      v.v_prev = RecordNum::Int(d.value);
      d.value = d.name[0] == 'M' ? static_cast<int32_t>(gen() % 70000) : 1 - d.value;
      v.v = RecordNum::Int(d.value);
      v.reason = ValueReason::Change;
      v.t = t;
      v.t_prev = d.t_prev;
      d.t_prev = t;
      encode_msgpack(Record{v}, buf);
    }
    if (buf.size() >= (1 << 16)) {
      out.write(buf);
      buf.clear();
    }
  }
  encode_msgpack(Record{FooterRecord{"footer", t + 0.01}}, buf);
  out.write(buf);
  out.finish();
  return 0;
}
