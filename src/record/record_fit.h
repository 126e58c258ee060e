#pragma once
// Recognises the record kind of a decoded MessagePack value. The kinds are
// tried in the order Header, Range, Value, Footer and the first whose every
// field decodes wins. A map fits a kind when its string keys name each
// required field once (unknown keys are skipped with their values, optional
// fields may be missing); an array fits when it has exactly one element per
// field, in declaration order.

#include <optional>

#include "record/record.h"
#include "record/value_tree.h"

namespace tidemark {

/// The record `tree` holds, or nothing when it fits no kind.
std::optional<Record> fit_record(const ValueTree& tree);

}  // namespace tidemark
