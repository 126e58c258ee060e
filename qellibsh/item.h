#pragma once
// LibShItem: a handle on one item record of the store. It keeps the whole
// view mapped for as long as it (or a copy) lives. Used on one thread.

#include <memory>
#include <string>

#include "allocation.h"
#include "item_raw.h"
#include "raw_value.h"

namespace qellibsh {

class LibShItem {
 public:
  LibShItem(std::shared_ptr<const LibShAllocation> allocation, LibShItemRaw* raw)
      : allocation_(std::move(allocation)), raw_(raw) {}

  /// The record's name as stored (see LibShItemRaw::decoded_name).
  std::string name() const { return raw_->decoded_name(); }

  /// The current value, its variant chosen by the record's `type_` byte as
  /// found now: "B", "H", "O" Byte; "W", "M" Word; "L" Long; anything else
  /// Double. One atomic little-endian load of the value's width.
  LibShItemRawValue value() const;

  const LibShItemRaw* raw() const { return raw_; }
  const LibShAllocation& allocation() const { return *allocation_; }

 private:
  std::shared_ptr<const LibShAllocation> allocation_;
  LibShItemRaw* raw_;
};

}  // namespace qellibsh
