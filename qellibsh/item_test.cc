// Item values read from a real shared region, and the value type's
// conversions, equality and ordering.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "libsh.h"
#include "store_fixture.h"

namespace qellibsh {
namespace {

using V = LibShItemRawValue;

// Copies the host's bytes of the double, which match the record's little-endian order only on a
// little-endian machine.
std::string le_double(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}

TEST_F(StoreTest, ValueFollowsTheTypeByteAndReadsLittleEndian) {
  auto items = load_items(files("i=D\n", ""));
  ASSERT_EQ(items.size(), 1u);
  // The cast lets the test write into the mapped record as a publisher would.
  auto* raw = const_cast<LibShItemRaw*>(items[0].raw());
  struct Case {
    char type_;
    std::string data;
    V value;
    double f64;
  };
  // Several rows carry bytes past the value's width to show that they are ignored: for "W", ff ff
  // 7f is -1, and for "M", 34 12 ff is 0x1234, or 4660. Rows with zero bytes pass an explicit
  // length, because a plain literal would end at its first NUL.
  const std::vector<Case> cases = {
      {'B', "\xff\x01", V::Byte(255), 255.0},
      {'H', "\x80", V::Byte(128), 128.0},
      {'O', "\x01\xff", V::Byte(1), 1.0},
      {'W', "\xff\xff\x7f", V::Word(-1), -1.0},
      {'M', "\x34\x12\xff", V::Word(0x1234), 4660.0},
      {'W', std::string("\x00\x80", 2), V::Word(-32768), -32768.0},
      {'L', std::string("\x00\x00\x00\x80", 4), V::Long(INT32_MIN), -2147483648.0},
      {'L', "\x78\x56\x34\x12\xff", V::Long(0x12345678), 305419896.0},
      {'D', le_double(-2.5), V::Double(-2.5), -2.5},
      {'$', le_double(1e300) + "text", V::Double(1e300), 1e300},
      {'X', le_double(7.0), V::Double(7.0), 7.0},
      {'\0', le_double(-0.0), V::Double(-0.0), -0.0},
      {static_cast<char>(0xC8), le_double(3.0), V::Double(3.0), 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    // The filler replaces the previous row's bytes, so a load wider than the type calls for picks
    // up 0xAB instead of leftovers that might look right.
    std::memset(raw->data, 0xAB, sizeof raw->data);
    std::memcpy(raw->data, c.data.data(), c.data.size());
    raw->type_ = static_cast<int8_t>(c.type_);  // as the publishing software might
    const V v = items[0].value();
    EXPECT_EQ(v.v.index(), c.value.v.index());
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(v.to_f64(), c.f64);
    EXPECT_EQ(v.is_double(), c.value.v.index() == 3);
  }
}

TEST_F(StoreTest, NanReadsAsDoubleNanThatEqualsNothing) {
  auto items = load_items(files("n=D\n", ""));
  auto* raw = const_cast<LibShItemRaw*>(items[0].raw());
  const std::string nan = le_double(std::numeric_limits<double>::quiet_NaN());
  std::memcpy(raw->data, nan.data(), 8);
  const V v = items[0].value();
  ASSERT_TRUE(v.is_double());
  EXPECT_TRUE(std::isnan(v.to_f64()));
  // Even a value compared with itself differs here, because the payloads are compared as IEEE
  // doubles.
  EXPECT_FALSE(v == v);
  EXPECT_TRUE(v != items[0].value());
}

TEST(LibShItemRawValue, EqualityAndOrdering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(V::Word(5), V::Long(5));
  // The payloads are equal, so the variant position decides: Word is 1 and Long is 2.
  EXPECT_LT(V::Word(5), V::Long(5));
  // By number 255 is the larger, but Byte stands before Word and the payloads are not looked at.
  EXPECT_LT(V::Byte(255), V::Word(-32768));
  EXPECT_LT(V::Long(INT32_MAX), V::Double(-1e308));
  EXPECT_LT(V::Word(-1), V::Word(1));
  EXPECT_LT(V::Long(INT32_MIN), V::Long(0));
  // This holds only while the payload is unsigned; as a signed byte, 255 would be -1 and sort
  // first.
  EXPECT_LT(V::Byte(1), V::Byte(255));
  EXPECT_EQ(V::Double(0.0), V::Double(-0.0));
  EXPECT_TRUE((V::Double(0.0) <=> V::Double(-0.0)) == 0);
  EXPECT_NE(V::Double(nan), V::Double(nan));
  // The list includes NaN itself, so the unordered result is checked for equal variants with both
  // ordinary and NaN payloads.
  for (const V& other : {V::Double(0.0), V::Double(-1e308), V::Double(nan)}) {
    EXPECT_FALSE(V::Double(nan) < other);
    EXPECT_FALSE(V::Double(nan) > other);
    EXPECT_FALSE(other < V::Double(nan));
  }
  EXPECT_LT(V::Long(0), V::Double(nan));  // different variants order by position
  const std::optional<V> none, five = V::Byte(5);
  EXPECT_EQ(none, std::optional<V>());
  EXPECT_NE(none, five);
  EXPECT_EQ(five, std::optional<V>(V::Byte(5)));
}

}  // namespace
}  // namespace qellibsh
