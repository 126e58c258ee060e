#pragma once
// Text forms of a 64-bit float, both built on the shortest digit string that
// reads back to the same double:
//   JSON:  1.0, 2.75, 0.001, 1e16, 1.234e33, -0.0; null for NaN and infinities
//   debug: 1.0, 2.75, 0.001, 1e16, 1.5e-5, -0.0, NaN, inf, -inf

#include <string>

namespace tidemark {

/// Longest text either form writes for one double.
inline constexpr size_t kMaxF64Text = 32;

/// Writes the JSON text of `d` at `p` (at most kMaxF64Text bytes); returns its end.
char* put_json_f64(char* p, double d);

/// Appends the JSON text of `d`.
void append_json_f64(std::string& out, double d);

/// Appends the debug text of `d`.
void append_debug_f64(std::string& out, double d);

}  // namespace tidemark
