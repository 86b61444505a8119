#pragma once
// ASCII classes for texts whose syntax is ASCII (numbers in parameters and search texts, ports,
// header values, host names), where a locale-dependent <cctype> call would be wrong and a Unicode
// class too wide.

#include <algorithm>
#include <string_view>

namespace qb::base {

[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for the empty text too; callers that need a digit check for emptiness themselves.
[[nodiscard]] constexpr bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// The value of a hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tab or a printable ASCII character (32 to 126): what a header value may hold.
[[nodiscard]] constexpr bool is_visible_ascii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 32 && b <= 126);
}

[[nodiscard]] constexpr bool all_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_visible_ascii);
}

[[nodiscard]] constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Equal when only the letter case of ASCII letters differs (header tokens such as "gzip").
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_ascii_lower(x) == to_ascii_lower(y); });
}

}  // namespace qb::base
