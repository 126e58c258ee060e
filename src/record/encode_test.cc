/*
 * Pins the bytes of the MessagePack encoder and the text of the JSON encoder against literal
 * expectations. Short records are compared whole; for number, string and list headers the tests
 * vary one field and cut its bytes out at offsets that follow from the fixed field order. A change
 * of that order, of a key name or of a header form therefore shows up here. MessagePack bytes are
 * turned into hex text on both sides, which keeps a mismatch readable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record/codec.h"
#include "record/test_util.h"

namespace tidemark {
namespace {

using testing::hex;
using testing::to_hex;

// A map of 2 pairs: type with "footer", then t with the float64 2.5; 24 bytes in all.
constexpr const char* kFooterHex = "82 A4 74 79 70 65 A6 66 6F 6F 74 65 72 A1 74 CB 40 04 00 00 00 00 00 00";
// A map of 7 pairs. The absent t_prev is still written, as its key and a nil (C0), so the count in
// the first byte does not depend on the optionals.
constexpr const char* kValueHex =
    "87 A4 74 79 70 65 AD 76 61 6C 75 65 5F 69 6E 74 65 67 65 72 A1 6B B1 4D 45 4D 53 48 5F 47 5F "
    "4F 70 65 72 61 74 69 6F 6E A1 76 01 A6 76 5F 70 72 65 76 00 A6 72 65 61 73 6F 6E A6 63 68 61 "
    "6E 67 65 A1 74 CB 40 04 00 00 00 00 00 00 A6 74 5F 70 72 65 76 C0";

ValueRecord example_value() {
  return ValueRecord{ValueType::ValueInteger,
                     "MEMSH_G_Operation",
                     RecordNum::Int(1),
                     RecordNum::Int(0),
                     ValueReason::Change,
                     2.5,
                     std::nullopt};
}

TEST(EncodeMsgpack, ExamplesByteForByte) {
  EXPECT_EQ(to_hex(encode_msgpack(FooterRecord{"footer", 2.5})), to_hex(hex(kFooterHex)));
  const std::string value = encode_msgpack(example_value());
  EXPECT_EQ(value.size(), 84u);
  EXPECT_EQ(to_hex(value), to_hex(hex(kValueHex)));
}

TEST(EncodeMsgpack, HeaderAndRangeLayout) {
  const HeaderRecord h{"header", 2.5, {}, {}};
  EXPECT_EQ(to_hex(encode_msgpack(h)),
            to_hex(hex("84 A4 74797065 A6 686561646572 A1 74 CB 4004000000000000 A4 6B657973 90 "
                       "AF 616767726567617465645F6B657973 90")));
  // min and max are the same number in two kinds: Float(3.0) takes nine bytes from CB on, Int(3)
  // the single byte 03, although the type is range_float.
  const RangeRecord r{RangeType::RangeFloat,
                      "IORSH_AI_1",
                      RecordNum::Float(3.0),
                      RecordNum::Int(3),
                      2.75,
                      RangeReason::Timeout,
                      62.5,
                      2.5};
  EXPECT_EQ(to_hex(encode_msgpack(r)),
            to_hex(hex("88 A4 74797065 AB 72616E67655F666C6F6174 A1 6B AA 494F5253485F41495F31 "
                       "A3 6D696E CB 4008000000000000 A3 6D6178 03 A3 617667 CB 4006000000000000 "
                       "A6 726561736F6E A7 74696D656F7574 A1 74 CB 404F400000000000 "
                       "A6 745F70726576 CB 4004000000000000")));
}

// Encodes `v` in the "v" field of the example value record and returns the
// bytes that stand for it.
std::string encoded_v(const RecordNum& v) {
  ValueRecord r = example_value();
  r.v = v;
  const std::string bytes = encode_msgpack(r);
  // The key "v" with its length byte. The type text before it also contains the letter v, but not
  // after A1, so the first match is the key.
  const std::string before = hex("A1 76");
  const std::string after = hex("A6 76 5F 70 72 65 76");
  // Cuts out what stands between the keys v and v_prev, which works only while v_prev directly
  // follows v.
  const size_t start = bytes.find(before) + before.size();
  return bytes.substr(start, bytes.find(after) - start);
}

TEST(EncodeMsgpack, IntegersTakeTheShortestForm) {
  struct Case {
    int32_t n;
    const char* bytes;
  };
  // Neighbours around each change of width: 127 is one byte, 128 needs CC and a byte; -32 is one
  // byte, -33 needs D0 and a byte. Numbers from 0 up take the unsigned forms, negative ones the
  // signed forms.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "CC 80"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65535, "CD FF FF"},
      {65536, "CE 00 01 00 00"},
      {2147483647, "CE 7F FF FF FF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-128, "D0 80"},
      {-129, "D1 FF 7F"},
      {-32768, "D1 80 00"},
      {-32769, "D2 FF FF 7F FF"},
      {-2147483648, "D2 80 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encoded_v(RecordNum::Int(c.n))), to_hex(hex(c.bytes))) << c.n;
    ValueRecord r = example_value();
    r.v = RecordNum::Int(c.n);
    // The comma ends the match right after the number, so a search for 1 cannot be satisfied by
    // 127.
    EXPECT_NE(encode_json(r).find("\"v\":" + std::to_string(c.n) + ","), std::string::npos) << c.n;
  }
}

TEST(EncodeMsgpack, FloatsAreAlwaysFloat64) {
  // A whole float is not shortened to an integer, or it would decode as Int and lose its kind.
  EXPECT_EQ(to_hex(encoded_v(RecordNum::Float(3.0))), to_hex(hex("CB 40 08 00 00 00 00 00 00")));
  EXPECT_EQ(to_hex(encoded_v(RecordNum::Float(0.0))), to_hex(hex("CB 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(to_hex(encoded_v(RecordNum::Float(-0.0))), to_hex(hex("CB 80 00 00 00 00 00 00 00")));
  EXPECT_EQ(to_hex(encoded_v(RecordNum::Float(std::numeric_limits<double>::infinity()))),
            to_hex(hex("CB 7F F0 00 00 00 00 00 00")));
  EXPECT_EQ(to_hex(encoded_v(RecordNum::Int(3))), "03");
  // t of NaN: float64 in MessagePack, null in JSON.
  const FooterRecord nan_footer{"footer", std::numeric_limits<double>::quiet_NaN()};
  // The first 15 bytes are the map header, the key type with "footer" and the key t (1 + 5 + 7 +
  // 2); the rest is the float64.
  EXPECT_EQ(to_hex(encode_msgpack(nan_footer).substr(15)), to_hex(hex("CB 7F F8 00 00 00 00 00 00")));
  EXPECT_EQ(encode_json(nan_footer), R"({"type":"footer","t":null})");
}

TEST(EncodeMsgpack, StringAndListHeadersAtEveryBoundary) {
  struct Case {
    size_t len;
    const char* header;
  };
  // Lengths on both sides of each header change: 31 is the last to fit in the marker byte, then
  // the length takes 1, 2 or 4 bytes.
  const Case strings[] = {{0, "A0"},
                          {31, "BF"},
                          {32, "D9 20"},
                          {255, "D9 FF"},
                          {256, "DA 01 00"},
                          {65535, "DA FF FF"},
                          {65536, "DB 00 01 00 00"}};
  for (const auto& c : strings) {
    const FooterRecord f{std::string(c.len, 'x'), 1.0};
    const std::string bytes = encode_msgpack(f);
    const std::string h = hex(c.header);
    // The string header starts at 6, after the map byte and the 5 bytes of the key type.
    EXPECT_EQ(to_hex(bytes.substr(6, h.size())), to_hex(h)) << c.len;
    // The last 11 bytes are the key t (2) and its float64 (9). For a length of 32 the total is 6 +
    // 2 + 32 + 11 = 51.
    EXPECT_EQ(bytes.size(), 6 + h.size() + c.len + 11) << c.len;
  }
  // Arrays have no header with a one-byte count, so 16 elements go straight to DC with two bytes.
  const Case lists[] = {{0, "90"}, {15, "9F"}, {16, "DC 00 10"}, {65535, "DC FF FF"}, {65536, "DD 00 01 00 00"}};
  for (const auto& c : lists) {
    const HeaderRecord h{"header", 1.0, std::vector<std::string>(c.len, "k"), {}};
    const std::string bytes = encode_msgpack(h);
    // The 29 bytes before the list header: 1 for the map, 12 for the type pair, 11 for the t pair
    // and 5 for the key keys.
    const std::string prefix = encode_msgpack(HeaderRecord{"header", 1.0, {}, {}}).substr(0, 29);
    const std::string expect = prefix + hex(c.header);
    EXPECT_EQ(to_hex(bytes.substr(0, expect.size())), to_hex(expect)) << c.len;
  }
}

TEST(EncodeJson, ExampleLines) {
  const HeaderRecord header{"header", 2.5, {"IORSH_LastData", "MEMSH_G_Operation"}, {"IORSH_LastData"}};
  EXPECT_EQ(encode_json(header), R"({"type":"header","t":2.5,"keys":["IORSH_LastData","MEMSH_G_Operation"],)"
                                 R"("aggregated_keys":["IORSH_LastData"]})");
  const RangeRecord range{RangeType::RangeFloat,
                          "IORSH_LastData",
                          RecordNum::Float(2.5),
                          RecordNum::Float(3.0),
                          2.75,
                          RangeReason::Timeout,
                          62.5,
                          2.5};
  // The float 3.0 keeps its fraction in JSON, which sets it apart from an integer such as the v of
  // 1 in the next case.
  EXPECT_EQ(encode_json(range), R"({"type":"range_float","k":"IORSH_LastData","min":2.5,"max":3.0,"avg":2.75,)"
                                R"("reason":"timeout","t":62.5,"t_prev":2.5})");
  EXPECT_EQ(encode_json(example_value()), R"({"type":"value_integer","k":"MEMSH_G_Operation","v":1,"v_prev":0,)"
                                          R"("reason":"change","t":2.5,"t_prev":null})");
  EXPECT_EQ(encode_json(FooterRecord{"footer", 2.5}), R"({"type":"footer","t":2.5})");
  EXPECT_EQ(encode_json(HeaderRecord{"header", 0.0, {}, {}}),
            R"({"type":"header","t":0.0,"keys":[],"aggregated_keys":[]})");
}

TEST(EncodeJson, AppendsWithoutLineFeed) {
  // The text already in the string must survive, since both encoders append.
  std::string out = "x";
  encode_json(FooterRecord{"footer", 1}, out);
  encode_msgpack(FooterRecord{"footer", 1}, out);
  EXPECT_EQ(out.substr(0, 26), R"(x{"type":"footer","t":1.0})");
  // 26 is the x and 25 characters of JSON, and 24 the MessagePack footer. A line feed would make
  // the sum one larger.
  EXPECT_EQ(out.size(), 26u + 24u);
}

TEST(EncodeJson, AllValueKindsAndReasons) {
  RangeRecord r{RangeType::RangeInteger, "IORSH_AI_12", RecordNum::Int(-5), RecordNum::Int(7), 1.5,
                RangeReason::UnderMin,   1e-7,          std::nullopt};
  EXPECT_EQ(encode_json(r), R"({"type":"range_integer","k":"IORSH_AI_12","min":-5,"max":7,"avg":1.5,)"
                            R"("reason":"under_min","t":1e-7,"t_prev":null})");
  r.reason = RangeReason::OverMax;
  EXPECT_NE(encode_json(r).find(R"("reason":"over_max")"), std::string::npos);
  r.reason = RangeReason::Forced;
  EXPECT_NE(encode_json(r).find(R"("reason":"forced")"), std::string::npos);
  // Negative zero keeps its sign, 1e300 is written with an exponent, and the integer 1 given for t
  // becomes 1.0.
  ValueRecord v{
      ValueType::ValueFloat, "k", RecordNum::Float(-0.0), RecordNum::Float(1e300), ValueReason::Forced, 1, 0.5};
  EXPECT_EQ(encode_json(v),
            R"({"type":"value_float","k":"k","v":-0.0,"v_prev":1e300,"reason":"forced","t":1.0,"t_prev":0.5})");
}

TEST(EncodeJson, EscapesOnlyQuoteBackslashAndControlBytes) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // The zero byte is added by count, because a literal "\0" converted to a string would end before
  // it.
  all = std::string(1, '\0') + all + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::string expect =
      R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      R"( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
      "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"";
  EXPECT_EQ(encode_json(FooterRecord{all, 1.0}), "{\"type\":" + expect + ",\"t\":1.0}");
  // List elements are escaped just like the type field.
  const HeaderRecord h{"h", 1, {"a\"b", "c\\d"}, {"\n"}};
  EXPECT_EQ(encode_json(h), R"({"type":"h","t":1.0,"keys":["a\"b","c\\d"],"aggregated_keys":["\n"]})");
}

}  // namespace
}  // namespace tidemark
