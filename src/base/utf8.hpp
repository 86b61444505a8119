#pragma once
// UTF-8 checks for text that comes from outside: environment variables, the SDK handshake line,
// socket paths shown to the user.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::base {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed sequence that starts at bytes[i] (1 for ASCII), or 0 when none
// does there (including one cut off by the end).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD, the usual "lossy"
// reading, so that a path with stray bytes can still be printed.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace qb::base
