#pragma once
// Single aligned atomic loads and stores of little-endian integers in memory
// shared with another process. Each access is one load or store of the
// value's full width, so a value written by the other side is never seen
// half old and half new. The pointer must be aligned to the value's width.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace qellibsh {

template <class U>
constexpr U from_little_endian(U v) noexcept {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (std::endian::native == std::endian::little || sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    static_assert(sizeof(U) == 8);
    return __builtin_bswap64(v);
  }
}

/// The unsigned value of width sizeof(U) stored little-endian at `p`.
template <class U>
U atomic_load_le(const void* p) noexcept {
  return from_little_endian(__atomic_load_n(static_cast<const U*>(p), __ATOMIC_RELAXED));
}

/// Stores `v` little-endian at `p` in one store of its width.
template <class U>
void atomic_store_le(void* p, U v) noexcept {
  __atomic_store_n(static_cast<U*>(p), from_little_endian(v), __ATOMIC_RELAXED);
}

}  // namespace qellibsh
