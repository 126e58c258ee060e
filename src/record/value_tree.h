#pragma once
// One MessagePack value as record decoding sees it, built from the events of
// msgpack-cxx's streaming parser: the value, its elements and their elements
// (a record's fields and the strings of its key lists). Anything nested
// deeper is counted for the nesting limit and otherwise dropped, and nothing
// is allocated for a declared size before its bytes have arrived, so memory
// follows the bytes actually read.

#include <msgpack.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark {

/// Containers may nest this deep; one more level is a stream error.
inline constexpr uint32_t kMaxNesting = 1024;

struct ValueNode {
  enum class Type : uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Ext, Array, Map };
  Type type = Type::Nil;
  uint32_t size = 0;  // Str: bytes; Array: elements; Map: key-value pairs
  uint32_t end = 0;   // index of the node after this one and all it holds
  union {
    uint64_t u;   // UInt
    int64_t i;    // Int (any signed marker, also for non-negative values)
    double f;     // Float (float32 widened)
    size_t text;  // Str: offset of the bytes in the tree's text
  };
  ValueNode() : u(0) {}
};

/// The nodes of one value in pre-order; node 0 is the value itself.
class ValueTree {
 public:
  const ValueNode& node(uint32_t i) const { return nodes_[i]; }
  /// The node after `i` and everything inside it (its next sibling).
  uint32_t next(uint32_t i) const { return nodes_[i].end; }
  std::string_view str(const ValueNode& n) const { return {text_.data() + n.text, n.size}; }

 protected:
  std::vector<ValueNode> nodes_;
  std::string text_;  // the strings' bytes; only the first text_size_ are in use
  size_t text_size_ = 0;
};

/// Visitor for msgpack::parser that fills a ValueTree. A stream error (bad
/// marker byte, nesting too deep) is kept in error().
class ValueTreeBuilder : public ValueTree, public msgpack::null_visitor {
 public:
  /// Forgets the previous value; called before each value.
  void init();
  const std::string& error() const { return error_; }
  /// error() for a byte that is no MessagePack marker.
  static constexpr std::string_view kBadMarker = "invalid MessagePack marker byte";

  bool visit_nil() { return scalar(ValueNode::Type::Nil); }
  bool visit_boolean(bool) { return scalar(ValueNode::Type::Bool); }
  bool visit_positive_integer(uint64_t v);
  bool visit_negative_integer(int64_t v);
  bool visit_float32(float v) { return visit_float64(v); }
  bool visit_float64(double v);
  bool visit_str(const char* p, uint32_t size);
  bool visit_bin(const char*, uint32_t) { return scalar(ValueNode::Type::Bin); }
  bool visit_ext(const char*, uint32_t) { return scalar(ValueNode::Type::Ext); }
  bool start_array(uint32_t n) { return open(ValueNode::Type::Array, n); }
  bool end_array() { return close(); }
  bool start_map(uint32_t n) { return open(ValueNode::Type::Map, n); }
  bool end_map() { return close(); }
  void parse_error(size_t parsed_offset, size_t error_offset);

 private:
  static constexpr uint32_t kKeptLevels = 3;  // the value, its elements, theirs

  /// A new node at the current level, or nullptr when that level is not kept.
  ValueNode* add(ValueNode::Type type);
  bool scalar(ValueNode::Type type) {
    add(type);
    return error_.empty();
  }
  bool open(ValueNode::Type type, uint32_t size);
  bool close();

  uint32_t depth_ = 0;               // containers open now
  uint32_t open_[kKeptLevels] = {};  // node index of each open, kept container
  std::string error_;
};

}  // namespace tidemark
