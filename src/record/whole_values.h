#pragma once
// How much of a run of bytes holds whole MessagePack values: a file that is
// being written ends in a value cut short, which is not damage.

#include <cstddef>
#include <optional>
#include <string>

namespace tidemark {

struct WholeValues {
  size_t bytes = 0;                   // from the start: the whole values, one after another
  std::optional<std::string> damage;  // set when what follows them is no MessagePack at all
};

/// The whole values at the front of `data`; the bytes after them are a value
/// cut short (still being written), or damage.
WholeValues whole_msgpack_values(const char* data, size_t size);

}  // namespace tidemark
