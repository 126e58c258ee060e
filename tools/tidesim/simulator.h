#pragma once
// The simulated publishing software: writes plausible values into the data
// of the item records, never their headers. Every value is written with one
// aligned atomic store of its width.
//
// Behaviour by item (key = name without the "PREFIX_"):
//   Counter, watchdog   count the updates (written every update)
//   LastData            seconds since 1970 of the update (every update)
//   LastContact         the same, refreshed once a second
//   IORConnectIndikator 1
//   "$" items           "tidesim <key> <n>", n counting up now and then
//   B, O, H items       0 or 1, toggling now and then
//   D items and W, M, L items whose key starts with AI or AO
//                       slow sine wave plus noise plus occasional steps
//                       (integers scaled by 10 for W/M, 1000 for L)
//   other W, M, L items and G_Operation
//                       a level that jumps to a new value now and then
//
// Cost: besides the every-update items, update k writes only the items of
// share k mod S, where S = max(1, floor(rate / 100)); so each item is
// written about 100 times a second whatever the rate, and 2000 items at
// 1000 updates/s cost about 200000 item writes a second.
//
// Values depend only on the seed, the rate, `epoch` and the update number,
// so a run with the same seed repeats itself.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qellibsh/definitions.h"
#include "qellibsh/item_raw.h"

namespace tidesim {

struct Summary {
  size_t items = 0;
  size_t analog = 0;
  size_t digital = 0;
  size_t strings = 0;
  size_t other = 0;
};

class Simulator {
 public:
  /// `records` points at the first of items.size() records (not owned).
  /// `epoch` is the wall-clock time (seconds since 1970) of update 0.
  Simulator(const std::vector<qellibsh::ItemDefinition>& items, qellibsh::LibShItemRaw* records, double rate,
            uint64_t seed, double epoch);

  /// Performs update number k (0, 1, 2, ... in order).
  void update(uint64_t k);

  Summary summary() const;
  /// Number of shares S (see above).
  uint64_t shares() const { return shares_; }

 private:
  enum class Kind { Counter, LastData, LastContact, Constant, Text, Digital, Analog, Level };

  struct Item {
    Kind kind;
    char type;
    qellibsh::LibShItemRaw* raw;
    std::string key;
    // Analog: value = base + amplitude * sin(2π t / period + phase) + offset + noise.
    double base = 0, amplitude = 0, period = 1, phase = 0, noise = 0, offset = 0;
    // Probability per write of a step, toggle, jump or new text.
    double change_probability = 0;
    int64_t state = 0;  // digital bit, level, text number
  };

  Item make_item(const qellibsh::ItemDefinition& def, qellibsh::LibShItemRaw* raw);
  void write(Item& item, uint64_t k, double t);
  void write_number(const Item& item, double value);
  void write_counter(const Item& item, uint64_t k);
  void write_text(const Item& item);
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool chance(double p) { return uniform(0, 1) < p; }

  double rate_;
  double epoch_;
  uint64_t shares_;
  double write_interval_;  // seconds between two writes of a shared item
  std::mt19937_64 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  std::vector<Item> every_update_;
  std::vector<std::vector<Item>> by_share_;
};

}  // namespace tidesim
