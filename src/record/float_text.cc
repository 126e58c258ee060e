#include "record/float_text.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tidemark {
namespace {

/// A finite double as 0.d1...dn x 10^e (n >= 1, d1 != 0 unless the value is 0).
struct Digits {
  bool negative = false;
  char d[24];
  int n = 0;
  int e = 0;
};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
    1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
    100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
    1000000000000000000ull, 10000000000000000000ull};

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
Digits shortest_digits(double x) {
  Digits r;
  r.negative = std::signbit(x);
  if (x == 0) {
    r.d[0] = '0';
    r.n = 1;
    r.e = 1;
    return r;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(x));
  uint64_t significand = dec.significand;
  int exponent = dec.exponent;
  while (significand % 10 == 0) {  // Dragonbox leaves none in most cases
    significand /= 10;
    ++exponent;
  }
  r.n = digit_count(significand);
  // At most 17 digits: the last eight and the rest go through separate
  // 32-bit chains of divisions, which run side by side.
  char* p = r.d + r.n;
  if (significand >= 100000000) {
    auto low = static_cast<uint32_t>(significand % 100000000);
    significand /= 100000000;
    for (int pair = 0; pair < 4; ++pair, low /= 100) {
      p -= 2;
      std::memcpy(p, kDigitPairs + 2 * (low % 100), 2);
    }
  }
  auto high = static_cast<uint32_t>(significand);
  for (; high >= 100; high /= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (high % 100), 2);
  }
  if (high >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * high, 2);
  } else {
    *--p = static_cast<char>('0' + high);
  }
  r.e = exponent + r.n;
  return r;
}

char* put_zeros(char* p, int count) {
  for (int i = 0; i < count; ++i) *p++ = '0';
  return p;
}

char* put_digits(char* p, const char* d, int count) {
  std::memcpy(p, d, static_cast<size_t>(count));
  return p + count;
}

/// d1.d2...dn e(e-1), the point left out for a single digit.
char* put_exponent_form(char* p, const Digits& g) {
  *p++ = g.d[0];
  if (g.n > 1) {
    *p++ = '.';
    p = put_digits(p, g.d + 1, g.n - 1);
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, g.e - 1).ptr;
}

/// Plain decimal: the digits with the point where e puts it, ".0" when the
/// value is integral.
char* put_decimal_form(char* p, const Digits& g) {
  if (g.e >= g.n) {
    p = put_digits(p, g.d, g.n);
    p = put_zeros(p, g.e - g.n);
    *p++ = '.';
    *p++ = '0';
  } else if (g.e > 0) {
    p = put_digits(p, g.d, g.e);
    *p++ = '.';
    p = put_digits(p, g.d + g.e, g.n - g.e);
  } else {
    *p++ = '0';
    *p++ = '.';
    p = put_zeros(p, -g.e);
    p = put_digits(p, g.d, g.n);
  }
  return p;
}

char* put_laid_out(char* p, const Digits& g, bool decimal) {
  if (g.negative) *p++ = '-';
  return decimal ? put_decimal_form(p, g) : put_exponent_form(p, g);
}

void append_laid_out(std::string& out, const Digits& g, bool decimal) {
  char buf[kMaxF64Text];
  out.append(buf, static_cast<size_t>(put_laid_out(buf, g, decimal) - buf));
}

}  // namespace

char* put_json_f64(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  const Digits g = shortest_digits(d);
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
  const Digits g = shortest_digits(d);
  // Exponent form below 1e-4 and from 1e16 up in magnitude; zero is 0.0.
  append_laid_out(out, g, d == 0 || (g.e > -4 && g.e <= 16));
}

}  // namespace tidemark
