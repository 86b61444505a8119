/*
 * Trims by code point, not by byte: one loop moves the start forward, the other moves the end
 * backward, and both decode a code point and stop at the first that is_white_space refuses. The
 * decoder checks nothing, so the text has to be valid UTF-8 beforehand. The result shares the
 * caller's bytes, which must outlive it.
 */
#include "base/unicode_space.hpp"

#include <cstddef>
#include <cstdint>

namespace qb::base {
namespace {

// Decodes the code point starting at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    len = 2;
    return (char32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (b0 < 0xF0) {
    len = 3;
    // For example, E3 80 80 gives 3 << 12 with zeros below, which is U+3000.
    return (char32_t{b0} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t{b0} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // UTF-8 can't be decoded backward, so step over continuation bytes to the lead byte first,
    // going no further than begin.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qb::base
