#pragma once
// LibShItemRaw: one 328-byte item record of the shared region. The region is
// an array of these, record i at byte 328 × i; nothing else is stored in it.
// Multi-byte fields are little-endian. The publishing software writes `data`
// (and may change `type_`) at any time, so those two are read only through
// single atomic loads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace qellibsh {

inline constexpr size_t kRecordSize = 328;
inline constexpr size_t kNameSize = 256;

struct LibShItemRaw {
  int8_t name[kNameSize];       // UTF-8, NUL-padded; no NUL when all 256 bytes are used
  int8_t type_;                 // low byte of the type code character
  uint8_t reserved[3];          // never written by the client
  int32_t length;               // value size of the type code
  alignas(8) uint8_t data[64];  // the value, published by the other side

  /// The bytes of `name` up to the first NUL (all 256 without one). A name
  /// that is not valid UTF-8 could only come from another writer of the
  /// region; it is fatal.
  std::string decoded_name() const;
};

static_assert(sizeof(LibShItemRaw) == kRecordSize);
static_assert(offsetof(LibShItemRaw, name) == 0);
static_assert(offsetof(LibShItemRaw, type_) == 256);
static_assert(offsetof(LibShItemRaw, reserved) == 257);
static_assert(offsetof(LibShItemRaw, length) == 260);
static_assert(offsetof(LibShItemRaw, data) == 264);
static_assert(std::is_standard_layout_v<LibShItemRaw>);
static_assert(std::is_trivially_copyable_v<LibShItemRaw>);

/// The log form of a record as found in the region:
///   LibShItemRaw { name: [the 256 bytes as signed decimals], type_: -1..127,
///   length: n, data: the first data byte unsigned }
std::string debug_string(const LibShItemRaw& raw);

/// Writes the header of a record: `name` NUL-padded to 256 bytes (at most
/// 256 bytes long), `type_` and `length`. Reserved bytes and `data` stay.
void write_header(LibShItemRaw& raw, const std::string& name, int8_t type_, int32_t length);

}  // namespace qellibsh
