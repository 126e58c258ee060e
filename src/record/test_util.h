#pragma once
// Helpers shared by the record tests: hex byte strings and in-memory sources.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "record/codec.h"

namespace tidemark::testing {

/// "82 A4 74" -> the bytes 0x82 0xA4 0x74; blanks are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int pending = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

/// The bytes of `s` as "82 a4 74", for readable failures.
inline std::string to_hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    if (!out.empty()) out.push_back(' ');
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

/// Delivers a string in pieces of at most `piece` bytes; throws once
/// `fail_after` bytes have been delivered, if set.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t piece = 8192, size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), piece_(piece), fail_after_(fail_after) {}

  size_t read(char* buf, size_t size) override {
    if (pos_ >= fail_after_) throw std::runtime_error("device on fire");
    size_t n = std::min({size, piece_, data_.size() - pos_, fail_after_ - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    ++reads_;
    return n;
  }

  size_t delivered() const { return pos_; }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t piece_;
  size_t fail_after_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace tidemark::testing
