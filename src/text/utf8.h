#pragma once
// UTF-8 validation.

#include <cstddef>
#include <string_view>

namespace tidemark {

/// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or
/// 0 when `s` is empty or does not start with one (overlong forms,
/// surrogates and values above U+10FFFF are not well-formed).
size_t utf8_sequence_length(std::string_view s) noexcept;

/// True when the whole of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace tidemark
