/*
 * Reads, prints and writes the fields of one record in place. When read, the name and type byte
 * are loaded with relaxed atomics and the multi-byte fields through the little-endian helpers.
 * Both readers copy into a string of their own, so what they return doesn't point into the region.
 */
#include "item_raw.h"

#include <fmt/format.h>

#include <cstring>

#include "atomic_le.h"
#include "logging/panic.h"
#include "text/debug_text.h"
#include "text/utf8.h"

namespace qellibsh {

std::string LibShItemRaw::decoded_name() const {
  std::string out;
  out.reserve(kNameSize);
  for (size_t i = 0; i < kNameSize; ++i) {
    const int8_t byte = __atomic_load_n(&name[i], __ATOMIC_RELAXED);
    if (byte == 0) break;
    out.push_back(static_cast<char>(byte));
  }
  if (!tidemark::is_valid_utf8(out)) {
    TM_PANIC("item name {} in the shared-memory region is not valid UTF-8 text", tidemark::debug_quote(out));
  }
  return out;
}

std::string debug_string(const LibShItemRaw& raw) {
  std::string out = "LibShItemRaw { name: [";
  // This is an estimate: a value such as "-128, " takes six characters, so the string may still
  // grow.
  out.reserve(out.size() + kNameSize * 5 + 64);
  auto it = std::back_inserter(out);
  for (size_t i = 0; i < kNameSize; ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(it, "{}", static_cast<int>(__atomic_load_n(&raw.name[i], __ATOMIC_RELAXED)));
  }
  fmt::format_to(it, "], type_: {}, length: {}, data: {} }}",
                 static_cast<int>(__atomic_load_n(&raw.type_, __ATOMIC_RELAXED)),
                 static_cast<int32_t>(atomic_load_le<uint32_t>(&raw.length)),
                 static_cast<unsigned>(atomic_load_le<uint8_t>(raw.data)));
  return out;
}

void write_header(LibShItemRaw& raw, const std::string& name, int8_t type_, int32_t length) {
  TM_ASSERT(name.size() <= kNameSize);
  // Starting from zeros pads the name, so a short name also wipes the tail of a longer one stored
  // there before.
  int8_t buffer[kNameSize] = {};
  std::memcpy(buffer, name.data(), name.size());
  std::memcpy(raw.name, buffer, kNameSize);
  __atomic_store_n(&raw.type_, type_, __ATOMIC_RELAXED);
  atomic_store_le(&raw.length, static_cast<uint32_t>(length));
}

}  // namespace qellibsh
