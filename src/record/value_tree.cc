/*
 * Turns parser events into a flat pre-order node list in which each kept container knows where its
 * contents end. init() must run before each value; then open() and close() move depth_ up and down
 * while the scalar visitors append nodes through add(). Levels that are not kept change depth_
 * only. A visitor that returns false stops the parser, with the reason in error_.
 */
#include "record/value_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tidemark {

void ValueTreeBuilder::init() {
  // A rare huge record should not pin its memory for the rest of the file.
  constexpr size_t kKeepNodes = 4096;
  constexpr size_t kKeepText = 64 * 1024;
  if (nodes_.capacity() > kKeepNodes) std::vector<ValueNode>().swap(nodes_);
  // text_ keeps its grown size between values and text_size_ marks the part in use, so size() is
  // what shows the memory held.
  if (text_.size() > kKeepText) std::string().swap(text_);
  nodes_.clear();
  text_size_ = 0;
  depth_ = 0;
  error_.clear();
}

// Null means either a dropped level or a full tree; only the latter sets error_, which is why the
// visitors return error_.empty().
ValueNode* ValueTreeBuilder::add(ValueNode::Type type) {
  if (depth_ >= kKeptLevels) return nullptr;
  if (nodes_.size() >= UINT32_MAX - 1) {
    error_ = "MessagePack value has too many elements";
    return nullptr;
  }
  ValueNode& n = nodes_.emplace_back();
  n.type = type;
  // Right for a scalar; close() moves it for a container. For [1, [2]] the final ends are 4, 2, 4,
  // 4.
  n.end = static_cast<uint32_t>(nodes_.size());
  return &n;
}

bool ValueTreeBuilder::visit_positive_integer(uint64_t v) {
  if (ValueNode* n = add(ValueNode::Type::UInt)) n->u = v;
  return error_.empty();
}

bool ValueTreeBuilder::visit_negative_integer(int64_t v) {
  if (ValueNode* n = add(ValueNode::Type::Int)) n->i = v;
  return error_.empty();
}

bool ValueTreeBuilder::visit_float64(double v) {
  if (ValueNode* n = add(ValueNode::Type::Float)) n->f = v;
  return error_.empty();
}

bool ValueTreeBuilder::visit_str(const char* p, uint32_t size) {
  if (ValueNode* n = add(ValueNode::Type::Str)) {
    n->size = size;
    n->text = text_size_;
    if (size > text_.size() - text_size_) text_.resize(std::max(2 * text_.size(), text_size_ + size));
    if (size != 0) std::memcpy(text_.data() + text_size_, p, size);  // p may be null then
    text_size_ += size;
  }
  return error_.empty();
}

bool ValueTreeBuilder::open(ValueNode::Type type, uint32_t size) {
  if (depth_ >= kMaxNesting) {
    error_ = fmt::format("MessagePack value nested deeper than {} levels", kMaxNesting);
    return false;
  }
  if (depth_ < kKeptLevels) {
    open_[depth_] = static_cast<uint32_t>(nodes_.size());
    ValueNode* n = add(type);
    if (n == nullptr) return false;
    n->size = size;
  }
  ++depth_;
  return true;
}

bool ValueTreeBuilder::close() {
  --depth_;
  // After the decrement depth_ is again the level at which open() stored this container's index.
  if (depth_ < kKeptLevels) nodes_[open_[depth_]].end = static_cast<uint32_t>(nodes_.size());
  return true;
}

void ValueTreeBuilder::parse_error(size_t /*parsed_offset*/, size_t /*error_offset*/) { error_ = kBadMarker; }

}  // namespace tidemark
