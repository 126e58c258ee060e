#pragma once
// Small questions the end-to-end tests ask of a program's output or log.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tidemark::testing {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Occurrences of `part` in `text`, overlapping ones included.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// The parts of `s` between the separators (none after a trailing one).
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

}  // namespace tidemark::testing
