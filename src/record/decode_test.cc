#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "record/codec.h"
#include "record/test_util.h"

namespace tidemark {
namespace {

using testing::hex;
using testing::StringSource;

// Compared as a whole string, so it must equal the decoder's message to the letter.
constexpr const char* kNoFit = "data did not match any variant of untagged enum Record";

/// Builds MessagePack test input; integers in their shortest form, f64 always float64.
class Mp {
 public:
  Mp() = default;
  // Copies the bytes only. sink_ then gets its default initializer and refers to the new object's
  // out_; a memberwise copy would keep writing into the other object's string.
  Mp(const Mp& other) : out_(other.out_) {}
  // sink_ holds a reference, which cannot be bound anew by assignment.
  Mp& operator=(const Mp&) = delete;

  // Writes only the header. The caller must then append n keys and n values, or the bytes are a
  // cut value or spill into the next one. The comma operator drops the packer's result and returns
  // the builder for chaining.
  Mp& map(uint32_t n) { return pk().pack_map(n), *this; }
  Mp& arr(uint32_t n) { return pk().pack_array(n), *this; }
  Mp& str(std::string_view s) {
    pk().pack_str(static_cast<uint32_t>(s.size()));
    return raw(s);
  }
  Mp& i(int64_t v) { return pk().pack_int64(v), *this; }
  Mp& u(uint64_t v) { return pk().pack_uint64(v), *this; }
  Mp& nil() { return pk().pack_nil(), *this; }
  // Writes the marker 0xcb and the eight bytes of the double, highest first, by hand: 2.5 is
  // 0x4004000000000000 and gives CB 40 04 and six zero bytes. Whole numbers such as 1.0 thus stay
  // floats on the wire.
  Mp& f64(double d) {
    const uint64_t b = std::bit_cast<uint64_t>(d);
    out_.push_back(static_cast<char>(0xcb));
    for (int k = 0; k < 8; ++k) out_.push_back(static_cast<char>(b >> (56 - 8 * k)));
    return *this;
  }
  // Appends the bytes unchecked, so a test can place an exact marker or a broken value anywhere.
  // The bytes count as one element of the enclosing map or array if they hold one value.
  Mp& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  Mp& kv(std::string_view k, std::string_view v) { return str(k).str(v); }
  std::string bytes() const { return out_; }

 private:
  // The output interface that msgpack::packer asks for: a write of n bytes.
  struct Sink {
    std::string& s;
    void write(const char* p, size_t n) { s.append(p, n); }
  };
  // The packer is a temporary that writes straight to out_ through sink_, so packed values and raw
  // bytes can alternate freely.
  msgpack::packer<Sink> pk() { return msgpack::packer<Sink>(sink_); }

  std::string out_;
  Sink sink_{out_};
};

/// Decodes every record of `bytes`; the error that ended the stream goes to `error`.
std::vector<Record> decode_all(const std::string& bytes, std::string& error, size_t piece = 8192) {
  StringSource source(bytes, piece);
  RecordDecoder decoder(source);
  std::vector<Record> out;
  for (;;) {
    // The loop stops at the first result without a record, which includes a value that fits no
    // kind. Streams meant to go on after such a value are therefore read with their own decoder in
    // the tests.
    DecodeResult r = decoder.decode_msgpack();
    if (!r.record) {
      error = r.error;
      return out;
    }
    EXPECT_TRUE(r.error.empty());
    out.push_back(std::move(*r.record));
  }
}

// Decodes just the first value; bytes after it go unnoticed.
DecodeResult decode_one(const std::string& bytes) {
  StringSource source(bytes);
  RecordDecoder decoder(source);
  return decoder.decode_msgpack();
}

// A failed decode is reported without ending the test. The footer with t of -1 stands in for the
// record, so the optional is not read while empty and the caller's comparison fails as well.
Record decode_ok(const std::string& bytes) {
  DecodeResult r = decode_one(bytes);
  EXPECT_TRUE(r.record.has_value()) << r.error;
  return r.record ? *r.record : Record(FooterRecord{"decode failed", -1});
}

// Expects the first decode to give no record and returns the reason, which the caller compares
// with kNoFit or with the text of a stream error.
std::string no_fit_or_stream_error(const std::string& bytes) {
  DecodeResult r = decode_one(bytes);
  EXPECT_FALSE(r.record.has_value());
  // Only a whole value that fits no kind lets the stream go on after it.
  EXPECT_EQ(r.unfit, r.error == "data did not match any variant of untagged enum Record") << r.error;
  return r.error;
}

const HeaderRecord kHeader{"header", 2.5, {"IORSH_LastData", "MEMSH_G_Operation"}, {"IORSH_LastData"}};
const RangeRecord kRange{RangeType::RangeFloat,
                         "IORSH_LastData",
                         RecordNum::Float(2.5),
                         RecordNum::Float(3.0),
                         2.75,
                         RangeReason::Timeout,
                         62.5,
                         2.5};
const ValueRecord kValue{ValueType::ValueInteger,
                         "MEMSH_G_Operation",
                         RecordNum::Int(1),
                         RecordNum::Int(0),
                         ValueReason::Change,
                         2.5,
                         std::nullopt};
// Takes 24 bytes in MessagePack: 1 for the map, 5 and 7 for type and its value, 2 for the key t
// and 9 for the float64. Offsets in the expected errors below count on this.
const FooterRecord kFooter{"footer", 2.5};

// The records follow each other without separators, as the decoder expects them.
std::string example_stream() {
  std::string s;
  for (const Record& r : {Record(kHeader), Record(kRange), Record(kValue), Record(kFooter)}) {
    encode_msgpack(r, s);
  }
  return s;
}

TEST(Decode, ExamplesInOrderThenEndOfStream) {
  const std::vector<Record> expect{kHeader, kRange, kValue, kFooter};
  // Pieces of 1 and 3 bytes split markers, strings and floats across reads; the result must not
  // depend on that.
  for (size_t piece : {size_t{8192}, size_t{1}, size_t{3}}) {
    std::string error;
    EXPECT_EQ(decode_all(example_stream(), error, piece), expect) << piece;
    EXPECT_EQ(error, "end of stream");
  }
}

// One value held whole in memory: the record, or nothing for anything but
// exactly one value that fits a kind.
TEST(DecodeValue, OneWholeRecordAndNothingElse) {
  for (const Record& r : {Record(kHeader), Record(kRange), Record(kValue), Record(kFooter)}) {
    EXPECT_EQ(decode_msgpack_value(encode_msgpack(r)), std::optional<Record>(r));
  }
  const std::string range = encode_msgpack(kRange);
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"nothing", ""},
      {"cut short", range.substr(0, range.size() - 1)},
      {"a second value after it", range + encode_msgpack(kFooter)},
      {"a byte after it", range + hex("C0")},
      {"no MessagePack marker", hex("C1")},
      {"a value that fits no kind", hex("C0")},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_msgpack_value(c.bytes)) << c.what;
}

TEST(Decode, EmptyStream) { EXPECT_EQ(no_fit_or_stream_error(""), "end of stream"); }

TEST(Decode, EveryCutOfARecordIsAStreamError) {
  const std::string bytes = encode_msgpack(kRange);
  // Starts at 1, because a cut at 0 leaves an empty stream, which is a clean end and not an error
  // inside a value.
  for (size_t len = 1; len < bytes.size(); ++len) {
    for (size_t piece : {size_t{1}, size_t{8192}}) {
      std::string error;
      EXPECT_TRUE(decode_all(bytes.substr(0, len), error, piece).empty());
      EXPECT_EQ(error, "stream ends inside a MessagePack value that starts at byte 0") << len;
    }
  }
  std::string error;
  // The whole footer fills bytes 0 to 23, so the cut record starts at 24. The offset counts from
  // the start of the stream, not from the last read.
  const std::string two = encode_msgpack(kFooter) + bytes.substr(0, 10);
  EXPECT_EQ(decode_all(two, error).size(), 1u);
  EXPECT_EQ(error, "stream ends inside a MessagePack value that starts at byte 24");
}

TEST(Decode, MapWithExtraKeysStillFits) {
  // Four pairs: type and t make the footer, zz and nested are unknown. The decoder must step over
  // the nested map with its array as a whole to find the end of the record.
  const std::string bytes = Mp().map(4)
                                .kv("type", "footer")
                                .kv("zz", "x")
                                .str("t")
                                .f64(2.5)
                                .str("nested")
                                .map(1)
                                .str("a")
                                .arr(2)
                                .nil()
                                .nil()
                                .bytes();
  EXPECT_EQ(decode_ok(bytes), Record(kFooter));
  // The same unknown key twice is no repetition of a field.
  const std::string twice = Mp().map(4).kv("type", "footer").kv("zz", "x").kv("zz", "y").str("t").i(3).bytes();
  EXPECT_EQ(decode_ok(twice), Record(FooterRecord{"footer", 3.0}));
  // Keys that are not strings name no field.
  const std::string int_key = Mp().map(3).i(0).str("x").kv("type", "footer").str("t").f64(2.5).bytes();
  EXPECT_EQ(decode_ok(int_key), Record(kFooter));
}

// Builds the example value record without the field `skip`; an empty `skip` keeps all seven.
// `extra` raises the declared count for pairs the caller appends: no skip and one extra declares
// 8. `skip` must be empty or one of the seven names, since another text would declare 6 pairs and
// write 7.
Mp value_map_without(std::string_view skip, int extra = 0) {
  Mp m;
  m.map(7 - (skip.empty() ? 0 : 1) + extra);
  if (skip != "type") m.kv("type", "value_integer");
  if (skip != "k") m.kv("k", "MEMSH_G_Operation");
  if (skip != "v") m.str("v").i(1);
  if (skip != "v_prev") m.str("v_prev").i(0);
  if (skip != "reason") m.kv("reason", "change");
  if (skip != "t") m.str("t").f64(2.5);
  if (skip != "t_prev") m.str("t_prev").nil();
  return m;
}

TEST(Decode, RepeatedKeyFitsNoKind) {
  // The second k is declared through `extra`, so the map is well formed and only the repetition of
  // a known field spoils it.
  const std::string bytes = value_map_without("", 1).kv("k", "again").bytes();
  EXPECT_EQ(no_fit_or_stream_error(bytes), kNoFit);
}

TEST(Decode, MissingOptionalFieldsAreAbsent) {
  // kValue has an empty t_prev, so a missing key gives the same record as an explicit nil.
  EXPECT_EQ(decode_ok(value_map_without("t_prev").bytes()), Record(kValue));
  ValueRecord no_prev = kValue;
  no_prev.v_prev.reset();
  EXPECT_EQ(decode_ok(value_map_without("v_prev").bytes()), Record(no_prev));
}

TEST(Decode, MissingRequiredFieldFitsNoKind) {
  // The footer is known by its type "footer", not by elimination: a record
  // that fits no kind is never taken for one.
  EXPECT_EQ(no_fit_or_stream_error(value_map_without("v").bytes()), kNoFit);
  // Only aggregated_keys is missing. A missing list is not taken for an empty one.
  const std::string header = Mp().map(3).kv("type", "header").str("t").f64(2.5).str("keys").arr(0).bytes();
  EXPECT_EQ(no_fit_or_stream_error(header), kNoFit);
  // The reason is a valid string but names no RangeReason, and one unknown enum name is enough to
  // reject the record.
  const std::string range = Mp().map(7)
                                .kv("type", "range_float")
                                .kv("k", "a")
                                .str("min")
                                .i(1)
                                .str("max")
                                .i(2)
                                .str("avg")
                                .f64(1.5)
                                .kv("reason", "bogus")
                                .str("t")
                                .f64(9)
                                .bytes();
  EXPECT_EQ(no_fit_or_stream_error(range), kNoFit);
  // A value record whose key is not UTF-8 (bytes ff fe).
  const std::string bad_key = Mp().map(7)
                                  .kv("type", "value_float")
                                  .kv("k", "\xff\xfe")
                                  .str("v")
                                  .f64(1)
                                  .str("v_prev")
                                  .nil()
                                  .kv("reason", "change")
                                  .str("t")
                                  .f64(2)
                                  .str("t_prev")
                                  .nil()
                                  .bytes();
  EXPECT_EQ(no_fit_or_stream_error(bad_key), kNoFit);
  // No string type, or no numeric t: nothing fits.
  EXPECT_EQ(no_fit_or_stream_error(value_map_without("t").bytes()), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(2).str("type").i(1).str("t").f64(1).bytes()), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(2).kv("type", "f").str("t").nil().bytes()), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(2).kv("type", "f").kv("t", "1").bytes()), kNoFit);
}

TEST(Decode, ArraysFitByElementCount) {
  // In array form the fields stand by position in declaration order, without keys. Two elements
  // are tried as a footer, and the integer 7 becomes the double 7.0.
  EXPECT_EQ(decode_ok(Mp().arr(2).str("footer").i(7).bytes()), Record(FooterRecord{"footer", 7.0}));
  // A footer needs the exact type "footer", while the header in the next case accepts the type
  // "h".
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(2).str("x").i(7).bytes()), kNoFit);
  EXPECT_EQ(decode_ok(Mp().arr(4).str("h").f64(1).arr(1).str("a").arr(0).bytes()),
            Record(HeaderRecord{"h", 1.0, {"a"}, {}}));
  EXPECT_EQ(decode_ok(Mp().arr(8).str("range_integer").str("k").i(-1).i(5).f64(2).str("over_max").f64(3).nil().bytes()),
            Record(RangeRecord{RangeType::RangeInteger, "k", RecordNum::Int(-1), RecordNum::Int(5), 2.0,
                               RangeReason::OverMax, 3.0, std::nullopt}));
  EXPECT_EQ(decode_ok(Mp().arr(7).str("value_float").str("k").f64(0.5).nil().str("forced").f64(3).f64(2).bytes()),
            Record(ValueRecord{ValueType::ValueFloat, "k", RecordNum::Float(0.5), std::nullopt, ValueReason::Forced,
                               3.0, 2.0}));
  // One element short or one too many: nothing fits.
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(1).str("x").bytes()), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(3).str("x").i(7).nil().bytes()), kNoFit);
  // A value record without its last element t_prev. A map may leave that key out, but an array
  // needs its place filled, with nil if there is no value.
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(6).str("value_float").str("k").f64(0.5).nil().str("forced").f64(3).bytes()),
            kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(0).bytes()), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(0).bytes()), kNoFit);
  // A list element that is no string spoils the header.
  EXPECT_EQ(no_fit_or_stream_error(Mp().arr(4).str("h").f64(1).arr(1).i(1).arr(0).bytes()), kNoFit);
}

TEST(Decode, ScalarsFitNoKind) {
  // In order: nil, true, the integer 1, the float 2.5, the string "x" and a bin of one byte. Each
  // is a whole value, so the result is a misfit and not a stream error.
  for (const char* h : {"C0", "C3", "01", "CB 40 04 00 00 00 00 00 00", "A1 78", "C4 01 00"}) {
    EXPECT_EQ(no_fit_or_stream_error(hex(h)), kNoFit) << h;
  }
}

// Decodes `num` (MessagePack bytes) as the "v" of a value record.
RecordNum decode_v(const std::string& num) {
  // Five pairs suffice, because v_prev and t_prev may be absent. `num` must hold exactly one
  // value, or the pairs after it shift.
  const std::string bytes = Mp().map(5)
                                .kv("type", "value_float")
                                .kv("k", "k")
                                .str("v")
                                .raw(num)
                                .kv("reason", "change")
                                .str("t")
                                .f64(1)
                                .bytes();
  const Record r = decode_ok(bytes);
  EXPECT_EQ(r.index(), 2u);
  // The fallback keeps std::get from throwing on another kind, and -999 equals none of the
  // expected numbers.
  return r.index() == 2 ? std::get<ValueRecord>(r).v : RecordNum::Int(-999);
}

TEST(Decode, RecordNumIntegersInRangeAreInt) {
  struct Case {
    const char* bytes;
    RecordNum expect;
  };
  // The value decides, not the width on the wire: whatever fits int32 becomes Int, so a uint64 of
  // 5 is Int(5). One step past the range turns to Float: CE 7F FF FF FF is Int(2147483647), CE 80
  // 00 00 00 is Float(2147483648.0). Values sent as floats stay Float even when whole, as with
  // 3.0.
  const Case cases[] = {
      {"00", RecordNum::Int(0)},
      {"7F", RecordNum::Int(127)},
      {"E0", RecordNum::Int(-32)},
      {"CC FF", RecordNum::Int(255)},
      {"CE 7F FF FF FF", RecordNum::Int(2147483647)},
      {"CE 80 00 00 00", RecordNum::Float(2147483648.0)},
      {"CF 00 00 00 00 00 00 00 05", RecordNum::Int(5)},
      {"CF FF FF FF FF FF FF FF FF", RecordNum::Float(18446744073709551615.0)},
      {"D0 05", RecordNum::Int(5)},
      {"D2 80 00 00 00", RecordNum::Int(-2147483648)},
      {"D3 FF FF FF FF 7F FF FF FF", RecordNum::Float(-2147483649.0)},
      {"D3 00 00 00 00 7F FF FF FF", RecordNum::Int(2147483647)},
      {"D3 00 00 00 00 80 00 00 00", RecordNum::Float(2147483648.0)},
      {"CA 40 20 00 00", RecordNum::Float(2.5)},
      {"CB 40 08 00 00 00 00 00 00", RecordNum::Float(3.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_v(hex(c.bytes)), c.expect) << c.bytes;
  // Anything else is not a RecordNum: no kind fits.
  for (const char* h : {"C0", "C2", "A1 31", "90"}) {
    // The tried values are nil, false, the string "1" and an empty array. Nil means absent for
    // v_prev but is no value for v, and text is not parsed as a number.
    const std::string bytes = Mp().map(5)
                                  .kv("type", "value_float")
                                  .kv("k", "k")
                                  .str("v")
                                  .raw(hex(h))
                                  .kv("reason", "change")
                                  .str("t")
                                  .f64(1)
                                  .bytes();
    EXPECT_EQ(no_fit_or_stream_error(bytes), kNoFit) << h;
  }
}

TEST(Decode, F64FieldsTakeAnyNumber) {
  struct Case {
    const char* bytes;
    double t;
  };
  // Integers of each sign and width and float32 are widened to double. The largest uint64 has no
  // exact double and rounds to 2 to the power 64, as the literal beside it does.
  const Case cases[] = {{"03", 3.0},
                        {"FF", -1.0},
                        {"CD 01 00", 256.0},
                        {"CF FF FF FF FF FF FF FF FF", 18446744073709551615.0},
                        {"D3 80 00 00 00 00 00 00 00", -9223372036854775808.0},
                        {"CA 3F C0 00 00", 1.5},
                        {"CB 7F F0 00 00 00 00 00 00", std::numeric_limits<double>::infinity()}};
  for (const auto& c : cases) {
    const Record r = decode_ok(Mp().map(2).kv("type", "footer").str("t").raw(hex(c.bytes)).bytes());
    EXPECT_EQ(get_t(r), c.t) << c.bytes;
  }
  const Record nan = decode_ok(Mp().map(2).kv("type", "footer").str("t").f64(std::nan("")).bytes());
  // NaN is unequal to itself, so comparing records or t values would fail here.
  EXPECT_TRUE(std::isnan(get_t(nan)));
}

TEST(Decode, StringsMustBeUtf8Strings) {
  // keys is a header field, but here it holds a string. The footer does not know that name and
  // ignores it, so the record still fits.
  EXPECT_EQ(decode_ok(Mp().map(3).kv("keys", "\xc3\xa9").kv("type", "footer").str("t").i(1).bytes()),
            Record(FooterRecord{"footer", 1.0}));
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(2).kv("type", "\xff").str("t").i(1).bytes()), kNoFit);
  // bin is not a string
  EXPECT_EQ(no_fit_or_stream_error(Mp().map(2).str("type").raw(hex("C4 01 61")).str("t").i(1).bytes()), kNoFit);
}

TEST(Decode, BadMarkerByteIsAStreamError) {
  std::string error;
  // C1 is the one marker byte that MessagePack leaves unused. Its length is unknown, so there is
  // no place to read on from, and the second footer is not returned.
  const std::string bytes = encode_msgpack(kFooter) + hex("C1") + encode_msgpack(kFooter);
  EXPECT_EQ(decode_all(bytes, error).size(), 1u);
  EXPECT_EQ(error, "invalid MessagePack marker byte 0xc1 at byte 24 of the stream");
  // The offset names the bad byte, not the start of its value: 1 byte for the map, 5 for the key
  // type, 2 for "f" and 2 for the key t put it at 10.
  const std::string inner = Mp().map(2).kv("type", "f").str("t").raw(hex("C1")).bytes();
  EXPECT_EQ(no_fit_or_stream_error(inner), "invalid MessagePack marker byte 0xc1 at byte 10 of the stream");
}

TEST(Decode, StreamErrorsStickButNoFitDoesNot) {
  // A nil, a footer, the bad marker and another footer. The nil costs one call and decoding goes
  // on; after the marker the same error must come back, although a good record follows.
  StringSource source(hex("C0") + encode_msgpack(kFooter) + hex("C1") + encode_msgpack(kFooter));
  RecordDecoder decoder(source);
  EXPECT_EQ(decoder.decode_msgpack().error, kNoFit);
  EXPECT_EQ(decoder.decode_msgpack().record, Record(kFooter));
  const std::string error = decoder.decode_msgpack().error;
  EXPECT_NE(error.find("0xc1"), std::string::npos);
  EXPECT_EQ(decoder.decode_msgpack().error, error);
}

TEST(Decode, EmptyContainersInLongFormsLeaveTheStreamInStep) {
  // An array16 and a map32 that both declare 0 elements, with headers of 3 and 5 bytes. If either
  // consumed a byte too many or too few, the footer after them would not decode.
  const std::string bytes = hex("DC 00 00") + hex("DF 00 00 00 00") + encode_msgpack(kFooter);
  for (size_t piece : {size_t{1}, size_t{8192}}) {
    StringSource source(bytes, piece);
    RecordDecoder decoder(source);
    EXPECT_EQ(decoder.decode_msgpack().error, kNoFit);
    EXPECT_EQ(decoder.decode_msgpack().error, kNoFit);
    EXPECT_EQ(decoder.decode_msgpack().record, Record(kFooter));
    EXPECT_EQ(decoder.decode_msgpack().error, "end of stream");
  }
}

TEST(Decode, ReadFailureIsAStreamError) {
  const std::string bytes = encode_msgpack(kFooter) + encode_msgpack(kFooter);
  // Position 30 lies inside the second footer, which fills bytes 24 to 47. The first record must
  // still come out, and the source's own message follows the decoder's prefix.
  StringSource source(bytes, 8192, 30);
  RecordDecoder decoder(source);
  EXPECT_TRUE(decoder.decode_msgpack().record);
  EXPECT_EQ(decoder.decode_msgpack().error, "cannot read the stream: device on fire");
}

std::string nested_arrays(int depth) {
  // 0x91 opens an array of one element, so each byte adds a level and the nil fills the innermost
  // array.
  std::string s(static_cast<size_t>(depth), static_cast<char>(0x91));
  return s + hex("C0");
}

TEST(Decode, NestingIsLimitedTo1024Levels) {
  // Exactly 1024 levels still make a whole value, which merely fits no kind. One level more is a
  // stream error, after which the decoder cannot go on.
  EXPECT_EQ(no_fit_or_stream_error(nested_arrays(1024)), kNoFit);
  EXPECT_EQ(no_fit_or_stream_error(nested_arrays(1025)), "MessagePack value nested deeper than 1024 levels");
  // Deep values under an unknown key are skipped.
  const std::string deep = Mp().map(3).kv("type", "footer").str("x").raw(nested_arrays(1022)).str("t").f64(2.5).bytes();
  EXPECT_EQ(decode_ok(deep), Record(kFooter));
}

TEST(Decode, HugeDeclaredSizesAllocateNothingUpFront) {
  // Each header promises up to 4294967295 bytes, elements or pairs, but the data ends a few bytes
  // later. The declared size must not be trusted for reserving memory; the decoder has to run into
  // the end and report a cut value.
  const char* cases[] = {
      "DB FF FF FF FF 61 62 63 64 65",                                // str32 of 4 GiB in 10 bytes
      "C6 FF FF FF FF 00",                                            // bin32
      "C9 FF FF FF FF 01 00",                                         // ext32
      "DD FF FF FF FF C0 C0",                                         // array32 of 4G elements
      "DF FF FF FF FF A1 74 C0",                                      // map32 of 4G pairs
      "DD FF FF FF FF DD FF FF FF FF DD FF FF FF FF DF FF FF FF FF",  // nested
  };
  for (const char* h : cases) {
    std::string bytes = hex(h);
    // many nested huge arrays too
    if (std::string_view(h).starts_with("DD FF FF FF FF DD")) {
      // With the 4 containers of the case this makes 1004 levels, below the limit of 1024, so the
      // expected error remains the cut value and not the nesting.
      for (int i = 0; i < 1000; ++i) bytes += hex("DD FF FF FF FF");
    }
    EXPECT_EQ(no_fit_or_stream_error(bytes), "stream ends inside a MessagePack value that starts at byte 0") << h;
  }
}

TEST(Decode, ReadsOnlyWhatTheNextRecordNeeds) {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) encode_msgpack(kRange, bytes);
  StringSource source(bytes);
  RecordDecoder decoder(source);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(decoder.decode_msgpack().record);
    // One record takes 116 bytes, so after the first call at most 116 + 8192 = 8308 bytes may have
    // been read. Reading stops at half the stream, so a decoder that reads ahead without bound
    // would exceed the limit.
    EXPECT_LE(source.delivered(), (i + 1) * encode_msgpack(kRange).size() + 8192);
  }
}

// Random records, strings with any UTF-8 text, numbers at and around the edges.
class RandomRecords {
 public:
  // The same seed gives the same records with a given standard library; the distributions may draw
  // differently in another one.
  explicit RandomRecords(uint32_t seed) : rng_(seed) {}

  Record next() {
    switch (pick(4)) {
      case 0: return HeaderRecord{text(), f64(), list(), list()};
      case 1:
        // Braced initializers are evaluated from left to right, so the draws happen in a fixed
        // order. The casts of pick to an enum rely on its values running from 0 without gaps: 4
        // range reasons, 2 value reasons.
        return RangeRecord{pick(2) ? RangeType::RangeFloat : RangeType::RangeInteger,
                           text(),
                           num(),
                           num(),
                           f64(),
                           static_cast<RangeReason>(pick(4)),
                           f64(),
                           opt_f64()};
      case 2:
        return ValueRecord{pick(2) ? ValueType::ValueFloat : ValueType::ValueInteger,
                           text(),
                           num(),
                           pick(3) ? std::optional<RecordNum>(num()) : std::nullopt,
                           static_cast<ValueReason>(pick(2)),
                           f64(),
                           opt_f64()};
      // The type is fixed here, since a footer with another type would not decode. The header
      // takes random text instead.
      default: return FooterRecord{"footer", f64()};
    }
  }

 private:
  // Uniform in 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest uint32_t.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::string text() {
    // Each piece is a complete UTF-8 sequence, so every concatenation is valid; half a sequence
    // would make the record unfit. The pick(10) below must match the number of pieces.
    static const char* const kPieces[] = {"IORSH_AI_", "MEMSH_", "\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\\", "\n",
                                          "\x01",      "x",      "\x7f"};
    std::string s;
    // One text in eight draws up to 299 pieces and so can reach the longer string headers; the
    // others have at most 5.
    const uint32_t n = pick(8) == 0 ? pick(300) : pick(6);
    for (uint32_t i = 0; i < n; ++i) s += kPieces[pick(10)];
    return s;
  }

  std::vector<std::string> list() {
    // One list in five has up to 39 elements, past the 15 that the shortest array header can hold.
    std::vector<std::string> v(pick(5) == 0 ? pick(40) : pick(4));
    for (auto& s : v) s = text();
    return v;
  }

  double f64() {
    switch (pick(6)) {
      // A random bit pattern can be a NaN with a payload, a subnormal or a huge number, which is
      // why the round trip is compared in bytes.
      case 0: return std::bit_cast<double>(std::uniform_int_distribution<uint64_t>()(rng_));
      case 1: return static_cast<double>(static_cast<int32_t>(rng_()));
      case 2: return -0.0;
      case 3: return std::numeric_limits<double>::infinity();
      default: return 1.7e9 + std::uniform_real_distribution<double>(0, 1e6)(rng_);
    }
  }

  std::optional<double> opt_f64() { return pick(3) ? std::optional<double>(f64()) : std::nullopt; }

  RecordNum num() {
    // Neighbours on both sides of the points where the integer encoding changes its width, such as
    // 127 and 128 or -32 and -33. The index pick(16) must match their number.
    static const int32_t kEdges[] = {0,  127, 128, 255,  256,  65535,  65536,  INT32_MAX,
                                     -1, -32, -33, -128, -129, -32768, -32769, INT32_MIN};
    switch (pick(3)) {
      case 0: return RecordNum::Int(kEdges[pick(16)]);
      case 1: return RecordNum::Int(static_cast<int32_t>(rng_()));
      default: return RecordNum::Float(f64());
    }
  }

  std::mt19937 rng_;
};

TEST(Decode, RandomRecordsRoundTrip) {
  RandomRecords gen(12345);
  std::string stream;
  std::vector<std::string> encoded;
  for (int i = 0; i < 3000; ++i) {
    encoded.push_back(encode_msgpack(gen.next()));
    stream += encoded.back();
  }
  // A piece of 7 bytes is shorter than a float64 with its marker, so each of those is split across
  // reads.
  for (size_t piece : {size_t{8192}, size_t{7}}) {
    StringSource source(stream, piece);
    RecordDecoder decoder(source);
    for (const std::string& e : encoded) {
      DecodeResult r = decoder.decode_msgpack();
      ASSERT_TRUE(r.record) << r.error;
      // Bytes compare NaN payloads and the sign of zero exactly.
      ASSERT_EQ(testing::to_hex(encode_msgpack(*r.record)), testing::to_hex(e));
    }
    EXPECT_EQ(decoder.decode_msgpack().error, "end of stream");
  }
}

}  // namespace
}  // namespace tidemark
