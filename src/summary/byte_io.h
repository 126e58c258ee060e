#pragma once
// Plain values laid end to end in a byte string, and read back with every
// read checked against the end: the layout of the history index's entries.
// Values are written in this machine's byte order (an entry records it in
// its magic, so an entry from another kind of machine is refused, not
// misread). A ByteReader that runs past its end turns bad and reads zeros
// from then on; the caller checks ok() once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tidemark::trend::serve {

class ByteWriter {
 public:
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_string(std::string_view s) {
    put<uint64_t>(s.size());
    out_.append(s);
  }
  void put_bytes(std::string_view s) { out_.append(s); }

  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (!take(sizeof v)) return v;
    std::memcpy(&v, in_.data() + pos_ - sizeof v, sizeof v);
    return v;
  }
  std::string get_string() {
    const auto n = get<uint64_t>();
    if (!take(n)) return {};
    return std::string(in_.substr(pos_ - n, n));
  }
  std::string_view get_bytes(size_t n) {
    if (!take(n)) return {};
    return in_.substr(pos_ - n, n);
  }

  /// True while no read went past the end.
  bool ok() const { return ok_; }
  /// True when every byte was read (and none past the end).
  bool done() const { return ok_ && pos_ == in_.size(); }
  size_t left() const { return ok_ ? in_.size() - pos_ : 0; }
  /// Turns the reader bad: what it read is not what it should be.
  void fail() { ok_ = false; }

 private:
  bool take(uint64_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += static_cast<size_t>(n);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace tidemark::trend::serve
