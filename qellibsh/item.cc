/*
 * Turns a record's data bytes into a typed value: the type byte is loaded once, and that one load
 * decides both how many bytes are read and which variant is returned.
 */
#include "item.h"

#include <bit>
#include <cstdint>

#include "atomic_le.h"

namespace qellibsh {

LibShItemRawValue LibShItem::value() const {
  const void* data = raw_->data;
  switch (__atomic_load_n(&raw_->type_, __ATOMIC_RELAXED)) {
    case 'B':
    case 'H':
    case 'O': return LibShItemRawValue::Byte(atomic_load_le<uint8_t>(data));
    case 'W':
    case 'M': return LibShItemRawValue::Word(static_cast<int16_t>(atomic_load_le<uint16_t>(data)));
    case 'L': return LibShItemRawValue::Long(static_cast<int32_t>(atomic_load_le<uint32_t>(data)));
    default: return LibShItemRawValue::Double(std::bit_cast<double>(atomic_load_le<uint64_t>(data)));
  }
}

}  // namespace qellibsh
