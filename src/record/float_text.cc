#include "record/float_text.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tidemark {
namespace {

/// A finite double as 0.d1...dn x 10^e, the digits d1...dn being those of
/// `significand` (n >= 1, d1 != 0 unless the value is 0).
struct Decimal {
  bool negative = false;
  uint64_t significand = 0;
  int n = 1;
  int e = 1;
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

/// Decimal digits of `v` > 0. With log10(2) ~ 1233 / 4096, `t` is
/// floor(log10(v)) or one more.
int digit_count(uint64_t v) {
  const int t = std::bit_width(v) * 1233 >> 12;
  return t - (v < kPowersOf10[t] ? 1 : 0) + 1;
}

/// The shortest digits that read back to `x`, from fmt's Dragonbox, which
/// gives them as a decimal significand and exponent without writing text
/// (several times faster than std::to_chars, which writes text that would
/// have to be read again for the layout).
Decimal shortest_decimal(double x) {
  Decimal r;
  r.negative = std::signbit(x);
  if (x == 0) return r;
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(x));
  r.significand = dec.significand;
  int exponent = dec.exponent;
  while (r.significand % 10 == 0) {  // Dragonbox leaves none in most cases
    r.significand /= 10;
    ++exponent;
  }
  r.n = digit_count(r.significand);
  r.e = exponent + r.n;
  return r;
}

/// Writes the n digits of `v` at `p`; returns their end.
char* put_significand(char* p, uint64_t v, int n) {
  // At most 17 digits: the last eight and the rest go through separate
  // 32-bit chains of divisions, which run side by side.
  char* const end = p + n;
  char* q = end;
  if (v >= 100000000) {
    auto low = static_cast<uint32_t>(v % 100000000);
    v /= 100000000;
    for (int pair = 0; pair < 4; ++pair, low /= 100) {
      q -= 2;
      std::memcpy(q, kDigitPairs + 2 * (low % 100), 2);
    }
  }
  auto high = static_cast<uint32_t>(v);
  for (; high >= 100; high /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (high % 100), 2);
  }
  if (high >= 10) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * high, 2);
  } else {
    *--q = static_cast<char>('0' + high);
  }
  return end;
}

char* put_zeros(char* p, int count) {
  for (int i = 0; i < count; ++i) *p++ = '0';
  return p;
}

/// d1.d2...dn e(e-1), the point left out for a single digit.
char* put_exponent_form(char* p, const Decimal& v) {
  char d[20];
  put_significand(d, v.significand, v.n);
  *p++ = d[0];
  if (v.n > 1) {
    *p++ = '.';
    std::memcpy(p, d + 1, static_cast<size_t>(v.n - 1));
    p += v.n - 1;
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, v.e - 1).ptr;
}

/// Plain decimal: the digits with the point where e puts it, ".0" when the
/// value is integral. The digits go straight to `p`.
char* put_decimal_form(char* p, const Decimal& v) {
  if (v.e >= v.n) {
    p = put_significand(p, v.significand, v.n);
    p = put_zeros(p, v.e - v.n);
    *p++ = '.';
    *p++ = '0';
  } else if (v.e > 0) {
    // All digits one place to the right, then the integer part back over
    // the gap that the point fills.
    put_significand(p + 1, v.significand, v.n);
    std::memmove(p, p + 1, static_cast<size_t>(v.e));
    p[v.e] = '.';
    p += v.n + 1;
  } else {
    *p++ = '0';
    *p++ = '.';
    p = put_zeros(p, -v.e);
    p = put_significand(p, v.significand, v.n);
  }
  return p;
}

char* put_laid_out(char* p, const Decimal& g, bool decimal) {
  if (g.negative) *p++ = '-';
  return decimal ? put_decimal_form(p, g) : put_exponent_form(p, g);
}

void append_laid_out(std::string& out, const Decimal& g, bool decimal) {
  char buf[kMaxF64Text];
  out.append(buf, static_cast<size_t>(put_laid_out(buf, g, decimal) - buf));
}

}  // namespace

char* put_json_f64(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  const Decimal g = shortest_decimal(d);
  return put_laid_out(p, g, g.e > -5 && g.e <= 16);
}

void append_json_f64(std::string& out, double d) {
  char buf[kMaxF64Text];
  out.append(buf, static_cast<size_t>(put_json_f64(buf, d) - buf));
}

void append_debug_f64(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  const Decimal g = shortest_decimal(d);
  // Exponent form below 1e-4 and from 1e16 up in magnitude; zero is 0.0.
  append_laid_out(out, g, d == 0 || (g.e > -4 && g.e <= 16));
}

}  // namespace tidemark
