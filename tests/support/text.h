#pragma once
// Small questions the end-to-end tests ask of a program's output or log.

#include <cstddef>
#include <string>

namespace tidemark::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// Occurrences of `part` in `text`, overlapping ones included.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tidemark::testing
