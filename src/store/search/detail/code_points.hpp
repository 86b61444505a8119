#pragma once
// Walking valid UTF-8 one code point at a time, for the search language's scanners. Search texts are
// made valid (ill-formed bytes become U+FFFD) before any scanner sees them, so these never meet a
// broken sequence.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode_space.hpp"

namespace qb::store::detail {

// The length in bytes of the code point that starts at `i` of valid UTF-8.
[[nodiscard]] inline std::size_t code_point_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return 1;
  if (b0 < 0xE0) return 2;
  if (b0 < 0xF0) return 3;
  return 4;
}

// The code point that starts at `i` of valid UTF-8.
[[nodiscard]] inline char32_t code_point_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(text[i + k])); };
  switch (code_point_length(text, i)) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Whether a Unicode White_Space character starts at `i`.
[[nodiscard]] inline bool white_space_at(std::string_view text, std::size_t i) {
  return base::is_white_space(code_point_at(text, i));
}

}  // namespace qb::store::detail
