// The simulator writes only values, each in its width, repeatably.

#include "simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "init.h"
#include "qellibsh/atomic_le.h"

namespace tidesim {
namespace {

using qellibsh::ItemDefinition;
using qellibsh::LibShItemRaw;

// Parses the generated definition texts in memory and joins them, IORSH items before MEMSH items.
// The index of an item in the result is also the index of its record, which the tests below rely
// on when they pair items[i] with records[i].
std::vector<ItemDefinition> items_of(const InitOptions& options) {
  const DefinitionTexts texts = definition_texts(options);
  auto a = qellibsh::parse_definitions("IORSH", texts.iorsh, "iorsh.mem");
  auto b = qellibsh::parse_definitions("MEMSH", texts.memsh, "memsh.mem");
  // A function that returns a value cannot use the ASSERT macros, so a parse error is recorded
  // here and the test goes on.
  EXPECT_FALSE(a.error || b.error);
  a.items.insert(a.items.end(), b.items.begin(), b.items.end());
  return a.items;
}

// Records pre-filled with a byte pattern, as a region of `n` items.
std::vector<LibShItemRaw> patterned(size_t n) {
  std::vector<LibShItemRaw> records(n);
  auto* bytes = reinterpret_cast<unsigned char*>(records.data());
  // As 13 is odd, the pattern repeats only after 256 bytes: 5, 18, 31 and so on. A stray write of
  // zeros into a header would therefore show.
  for (size_t i = 0; i < n * sizeof(LibShItemRaw); ++i) bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  return records;
}

std::string bytes_of(const std::vector<LibShItemRaw>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(LibShItemRaw));
}

// At 1000 updates/s there are 10 shares, so 50 updates write each shared item five times.
TEST(Simulator, WritesOnlyTheValueBytesOfEachItem) {
  const auto items = items_of({});
  auto records = patterned(items.size());
  const std::string before = bytes_of(records);
  Simulator sim(items, records.data(), 1000, 7, 1.7e9);
  for (uint64_t k = 0; k < 50; ++k) sim.update(k);
  const std::string after = bytes_of(records);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const size_t at = i * 328;
    const size_t width = static_cast<size_t>(*qellibsh::type_to_size(items[i].type_code));
    // A record is 328 bytes: 264 before the value, then a 64-byte value area. An 8-byte D value
    // fills offsets 264 to 271, and the 56 bytes after it must keep the pattern.
    const auto rest = [&](const std::string& s) { return s.substr(at + 264 + width, 64 - width); };
    EXPECT_TRUE(after.substr(at, 264) == before.substr(at, 264));  // header and reserved bytes
    EXPECT_TRUE(after.substr(at + 264, width) != before.substr(at + 264, width));
    EXPECT_TRUE(rest(after) == rest(before));
  }
}

TEST(Simulator, SameSeedRepeatsOtherSeedDiffers) {
  const auto items = items_of({});
  // Each run starts from fresh records and the same rate and epoch, so the seed is the only thing
  // that can make two results differ. 5000 updates cover five simulated seconds.
  auto run = [&](uint64_t seed) {
    std::vector<LibShItemRaw> records(items.size());
    Simulator sim(items, records.data(), 1000, seed, 1.7e9);
    for (uint64_t k = 0; k < 5000; ++k) sim.update(k);
    return bytes_of(records);
  };
  EXPECT_TRUE(run(42) == run(42));
  EXPECT_TRUE(run(42) != run(43));
}

TEST(Simulator, CounterEveryUpdateOthersWithinAHundredthOfASecond) {
  const auto items = items_of({.analog_inputs = 30, .digital = 30});
  std::vector<LibShItemRaw> records(items.size());
  Simulator sim(items, records.data(), 1000, 1, 1.7e9);
  // The loop below counts on ten shares: its 20 updates are then two full rounds, enough to reach
  // every item.
  ASSERT_EQ(sim.shares(), 10u);
  // items.size() stands for "not found", and the ASSERT_LT below stops the test before it could
  // index past the records.
  size_t counter = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name == "IORSH_Counter") counter = i;
  }
  ASSERT_LT(counter, items.size());
  for (uint64_t k = 0; k < 20; ++k) {
    sim.update(k);
    // Update k stores k itself, so the count starts at 0.
    EXPECT_EQ(qellibsh::atomic_load_le<uint32_t>(records[counter].data), k);
  }
  // After one round of the ten shares every analog input holds a value and
  // every digital item 0 or 1.
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& r = records[i];
    const char t = items[i].type_code;
    if (t == 'D' && items[i].name.find("AI_") != std::string::npos) {
      double v;
      std::memcpy(&v, r.data, 8);
      // The records start zeroed, so a nonzero value shows that the item was written.
      EXPECT_TRUE(std::isfinite(v) && v != 0.0) << items[i].name;
    }
    if (t == 'B' || t == 'O' || t == 'H') {
      EXPECT_LE(r.data[0], 1) << items[i].name;
    }
  }
}

TEST(InitTexts, CountsAndTheBenchmarkSet) {
  const auto items = items_of({.analog_inputs = 1000, .analog_outputs = 0, .digital = 1000, .memsh = 0, .strings = 0});
  size_t ai = 0, di = 0;
  for (const auto& item : items) {
    // rfind with position 0 tests for a prefix only, and the bool adds 0 or 1.
    ai += item.name.rfind("IORSH_AI_", 0) == 0;
    di += item.name.rfind("IORSH_DI_", 0) == 0;
  }
  EXPECT_EQ(ai, 1000u);
  EXPECT_EQ(di, 1000u);
  EXPECT_EQ(items.size(), 2007u);  // plus the seven status items
  // With 1000 inputs the number has four digits; the defaults below have two, as in AI_08.
  EXPECT_EQ(items[0].name, "IORSH_AI_0001");

  const auto defaults = items_of({});
  std::map<std::string, char> by_name;
  for (const auto& item : defaults) by_name[item.name] = item.type_code;
  for (const auto& [name, type] : std::map<std::string, char>{{"IORSH_LastData", 'D'},
                                                              {"IORSH_LastContact", 'D'},
                                                              {"IORSH_watchdog", 'L'},
                                                              {"IORSH_IORConnectIndikator", 'B'},
                                                              {"IORSH_Counter", 'L'},
                                                              {"MEMSH_G_Operation", 'W'},
                                                              {"MEMSH_M_F_Flag_01", 'B'},
                                                              {"MEMSH_Param_03", 'D'},
                                                              {"IORSH_Text_01", '$'},
                                                              {"MEMSH_Text_02", '$'},
                                                              {"IORSH_AI_08", 'W'},
                                                              {"IORSH_AO_04", 'L'},
                                                              {"IORSH_DI_03", 'H'}}) {
    // For a missing name, operator[] inserts a zero char, which matches no type code, so the check
    // fails with the name.
    EXPECT_EQ(by_name[name], type) << name;
  }
}

}  // namespace
}  // namespace tidesim
