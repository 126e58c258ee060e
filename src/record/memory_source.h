#pragma once
// Bytes in memory as a ByteSource: a record decoder over a buffer that the
// caller holds (a piece of a work file read at an offset). The bytes must
// outlive the source.

#include <algorithm>
#include <string_view>

#include "record/codec.h"

namespace tidemark {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  size_t read(char* buf, size_t size) override {
    const size_t n = std::min(size, bytes_.size());
    std::copy_n(bytes_.data(), n, buf);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace tidemark
