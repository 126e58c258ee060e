/*
 * Produces changing process values and stores them atomically, in little-endian order, in the
 * items' records. The constructor gives each item a Kind from its name and type and puts it into
 * every_update_ or one of the shares; update writes the first group and a single share, which
 * spreads the writes at high rates. write advances the item's state and picks the function that
 * encodes the value. Simulated time comes from the update number, not from a clock.
 */
#include "simulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "qellibsh/atomic_le.h"

namespace tidesim {
namespace {

using qellibsh::atomic_store_le;

// Only the first underscore cuts: "IORSH_AI_08" gives "AI_08", and a name without one is its own
// key.
std::string key_of(const std::string& name) {
  const size_t underscore = name.find('_');
  return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool is_integer_type(char type) { return type == 'W' || type == 'M' || type == 'L'; }

template <class T>
T clamp_to(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  // The negated test also sends NaN to the minimum. The limits are tested before rounding, because
  // lround and the cast give no usable result far outside the range of T.
  if (!(v >= lo)) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(std::lround(v));
}

}  // namespace

// At 1000 updates per second there are 10 shares and each shared item is written every 0.01 s;
// below 200 there is one share, written at each update. write_interval_ and by_share_ are computed
// from shares_, so shares_ has to be declared ahead of them in the class.
Simulator::Simulator(const std::vector<qellibsh::ItemDefinition>& items, qellibsh::LibShItemRaw* records, double rate,
                     uint64_t seed, double epoch)
    : rate_(rate),
      epoch_(epoch),
      shares_(std::max<uint64_t>(1, static_cast<uint64_t>(rate / 100))),
      write_interval_(static_cast<double>(shares_) / rate),
      rng_(seed),
      by_share_(shares_) {
  size_t shared = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Item item = make_item(items[i], records + i);
    if (item.kind == Kind::Counter || item.kind == Kind::LastData || item.kind == Kind::LastContact) {
      every_update_.push_back(std::move(item));
    } else {
      by_share_[shared++ % shares_].push_back(std::move(item));
    }
  }
}

Simulator::Item Simulator::make_item(const qellibsh::ItemDefinition& def, qellibsh::LibShItemRaw* raw) {
  Item item{Kind::Level, def.type_code, raw, key_of(def.name)};
  const std::string& key = item.key;
  const char type = def.type_code;
  // Names are tested before types: LastData would otherwise pass as an analog D item and
  // IORConnectIndikator as a digital B item.
  if (key == "Counter" || key == "watchdog") {
    item.kind = Kind::Counter;
  } else if (key == "LastData") {
    item.kind = Kind::LastData;
  } else if (key == "LastContact") {
    item.kind = Kind::LastContact;
  } else if (key == "IORConnectIndikator") {
    item.kind = Kind::Constant;
  } else if (type == '$') {
    item.kind = Kind::Text;
    // Dividing the seconds between writes by a mean time between changes gives a chance per write:
    // 0.01 s and 10 s give 0.001, so the text changes about every 10 s on average.
    item.change_probability = write_interval_ / uniform(5, 30);
  } else if (type == 'B' || type == 'O' || type == 'H') {
    item.kind = Kind::Digital;
    item.state = chance(0.5) ? 1 : 0;
    item.change_probability = write_interval_ / uniform(5, 60);
  } else if (type == 'D' || (is_integer_type(type) && (starts_with(key, "AI") || starts_with(key, "AO")))) {
    item.kind = Kind::Analog;
    item.base = uniform(0, 100);
    item.amplitude = uniform(5, 50);
    item.period = uniform(30, 600);
    item.phase = uniform(0, 2 * std::numbers::pi);
    item.noise = item.amplitude * uniform(0.002, 0.02);
    item.change_probability = write_interval_ / uniform(60, 300);
  } else {
    item.kind = Kind::Level;
    item.state = static_cast<int64_t>(uniform(0, 5));
    item.change_probability = write_interval_ / uniform(20, 120);
  }
  return item;
}

void Simulator::update(uint64_t k) {
  const double t = static_cast<double>(k) / rate_;
  for (Item& item : every_update_) write(item, k, t);
  // With 10 shares, update 2503 writes share 3.
  for (Item& item : by_share_[k % shares_]) write(item, k, t);
}

void Simulator::write(Item& item, uint64_t k, double t) {
  switch (item.kind) {
    case Kind::Counter: write_counter(item, k); break;
    case Kind::LastData: write_number(item, epoch_ + t); break;
    // The floor makes this value move once per simulated second, while LastData moves with each
    // update.
    case Kind::LastContact: write_number(item, epoch_ + std::floor(t)); break;
    case Kind::Constant: write_number(item, 1); break;
    case Kind::Text:
      if (chance(item.change_probability)) ++item.state;
      write_text(item);
      break;
    case Kind::Digital:
      if (chance(item.change_probability)) item.state ^= 1;
      write_number(item, static_cast<double>(item.state));
      break;
    case Kind::Analog: {
      if (chance(item.change_probability)) {
        // The step stays in offset and later steps add to it, so the curve can wander away from
        // base over time.
        item.offset += (chance(0.5) ? 1 : -1) * item.amplitude * uniform(0.1, 0.5);
      }
      const double wave = std::sin(2 * std::numbers::pi * t / item.period + item.phase);
      const double v = item.base + item.amplitude * wave + item.offset + item.noise * normal_(rng_);
      // Integer types carry the value scaled, which keeps some decimals: 42.37 is stored as 424 in
      // a W item and as 42370 in an L item.
      write_number(item, item.type == 'W' || item.type == 'M' ? v * 10 : item.type == 'L' ? v * 1000 : v);
      break;
    }
    case Kind::Level:
      if (chance(item.change_probability)) item.state = static_cast<int64_t>(uniform(0, 5));
      write_number(item, static_cast<double>(item.type == 'D' ? item.state * 12.5 : item.state));
      break;
  }
}

void Simulator::write_number(const Item& item, double value) {
  void* data = item.raw->data;
  switch (item.type) {
    case 'B':
    case 'H':
    case 'O': atomic_store_le(data, static_cast<uint8_t>(clamp_to<uint8_t>(value))); break;
    case 'W':
    // Clamped as signed, then stored as the same bits unsigned: -5 becomes 0xFFFB, and 40000
    // becomes 32767.
    case 'M': atomic_store_le(data, static_cast<uint16_t>(clamp_to<int16_t>(value))); break;
    case 'L': atomic_store_le(data, static_cast<uint32_t>(clamp_to<int32_t>(value))); break;
    default: atomic_store_le(data, std::bit_cast<uint64_t>(value));
  }
}

// The update number, wrapping around in the item's width.
void Simulator::write_counter(const Item& item, uint64_t k) {
  void* data = item.raw->data;
  switch (item.type) {
    case 'B':
    case 'H':
    case 'O': atomic_store_le(data, static_cast<uint8_t>(k)); break;
    case 'W':
    case 'M': atomic_store_le(data, static_cast<uint16_t>(k)); break;
    case 'L': atomic_store_le(data, static_cast<uint32_t>(k)); break;
    default: write_number(item, static_cast<double>(k));
  }
}

// The text, NUL-padded to the 63 bytes of the value, in aligned stores of
// 8 bytes (seven times), 4, 2 and 1 byte.
void Simulator::write_text(const Item& item) {
  char text[64] = {};
  std::snprintf(text, 63, "tidesim %s %lld", item.key.c_str(), static_cast<long long>(item.state));
  auto bytes = [&](size_t at, size_t n) {
    uint64_t v = 0;
    // The first character goes into the lowest byte, so the little-endian store leaves the
    // characters in reading order in memory.
    for (size_t j = 0; j < n; ++j) v |= uint64_t{static_cast<unsigned char>(text[at + j])} << (8 * j);
    return v;
  };
  uint8_t* data = item.raw->data;
  // All 63 bytes are written each time, so a shorter text leaves nothing of a longer one behind.
  for (size_t i = 0; i < 56; i += 8) atomic_store_le(data + i, bytes(i, 8));
  atomic_store_le(data + 56, static_cast<uint32_t>(bytes(56, 4)));
  atomic_store_le(data + 60, static_cast<uint16_t>(bytes(60, 2)));
  atomic_store_le(data + 62, static_cast<uint8_t>(bytes(62, 1)));
}

Summary Simulator::summary() const {
  Summary s;
  auto count = [&](const Item& item) {
    ++s.items;
    switch (item.kind) {
      case Kind::Analog: ++s.analog; break;
      case Kind::Digital: ++s.digital; break;
      case Kind::Text: ++s.strings; break;
      default: ++s.other;
    }
  };
  // The constructor puts each item into exactly one of the two groups, so walking both counts none
  // twice.
  for (const Item& item : every_update_) count(item);
  for (const auto& share : by_share_) {
    for (const Item& item : share) count(item);
  }
  return s;
}

}  // namespace tidesim
