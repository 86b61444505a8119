#include "analysis/otel/compact_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

// One forward pass that checks syntax and spelling together. It never builds anything: the only
// value it ever parses is a number with a fraction or an exponent, whose spelling is compared with
// the writer's own (rare in trace documents, and the writer's shortest form is not worth
// re-deriving here).

namespace qb::analysis::otel {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Bytes a string holds as they are: not the quote, not the backslash, not control bytes, ASCII.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

std::uint64_t load_word(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The high bit of each byte of `w` that is a quote, a backslash, below 0x20 or above 0x7F, by the
// classic "has a byte less than n" bit tricks. A borrow may flag bytes above a flagged one, never
// below it: zero means none, and the lowest flag is the first such byte in memory order on a
// little-endian machine.
std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

// The writer escapes a control byte by name when it has one, else as \u00xx in lowercase.
bool is_written_as_u_escape(unsigned c) {
  return c < 0x20 && c != '\b' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase hex is valid JSON but not the writer's spelling
}

// An integer written by the writer: decimal digits of a u64, or '-' and those of an i64 below 0.
bool is_written_integer(std::string_view digits, bool negative) {
  if (digits.size() > 1 && digits[0] == '0') return false;
  if (negative && digits == "0") return false;  // -0 reads as a double, written "-0.0"
  constexpr std::string_view kMaxUnsigned = "18446744073709551615";
  constexpr std::string_view kMaxNegative = "9223372036854775808";
  const std::string_view limit = negative ? kMaxNegative : kMaxUnsigned;
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;  // same length: byte order is numeric order
}

std::size_t compact_number_end(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t digits_at = i;
  while (i < text.size() && base::is_ascii_digit(text[i])) ++i;
  if (i == digits_at) return kNpos;
  const std::string_view digits = text.substr(digits_at, i - digits_at);
  bool is_float = false;
  if (i < text.size() && text[i] == '.') {
    is_float = true;
    ++i;
    const std::size_t from = i;
    while (i < text.size() && base::is_ascii_digit(text[i])) ++i;
    if (i == from) return kNpos;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < text.size() && base::is_ascii_digit(text[i])) ++i;
    if (i == from) return kNpos;
  }
  if (!is_float) {
    if (is_written_integer(digits, negative)) return i;
    if (digits.size() > 1 && digits[0] == '0') return kNpos;  // not JSON at all
  }
  // A double (or an integer too large for 64 bits, which reads as one): the writer's spelling of
  // the value it reads as must be these very bytes.
  const std::string_view written = text.substr(pos, i - pos);
  auto value = json::parse(written);
  if (!value) return kNpos;
  const double* d = value->as_double();
  if (d == nullptr || json::double_text(*d) != written) return kNpos;
  return i;
}

std::size_t literal_end(std::string_view text, std::size_t pos, std::string_view word) {
  return text.substr(pos, word.size()) == word ? pos + word.size() : kNpos;
}

std::size_t compact_object_end(std::string_view text, std::size_t pos, int depth) {
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '}') return i + 1;
  std::string_view previous;
  bool first = true;
  for (;;) {
    std::string_view key;
    i = compact_key_end(text, i, key);
    if (i == kNpos) return kNpos;
    if (!first && key <= previous) return kNpos;  // the writer's keys are sorted and unique
    first = false;
    previous = key;
    i = compact_value_end(text, i, depth);
    if (i == kNpos || i >= text.size()) return kNpos;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return kNpos;
    ++i;
  }
}

std::size_t compact_array_end(std::string_view text, std::size_t pos, int depth) {
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == ']') return i + 1;
  for (;;) {
    i = compact_value_end(text, i, depth);
    if (i == kNpos || i >= text.size()) return kNpos;
    if (text[i] == ']') return i + 1;
    if (text[i] != ',') return kNpos;
    ++i;
  }
}

}  // namespace

namespace {

// compact_string_end, telling also whether the string holds an escape (keys must not).
std::size_t string_end(std::string_view text, std::size_t pos, bool& escaped) {
  std::size_t i = pos + 1;
  const std::size_t n = text.size();
  while (i < n) {
    // Most of a trace document is plain string bytes (statements, URLs): skip them a word at a
    // time, straight to the first byte that needs a look.
    if (i + 8 <= n) {
      const std::uint64_t special = special_bytes(load_word(text.data() + i));
      if (special == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) i += std::countr_zero(special) / 8;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= n) return kNpos;
      escaped = true;
      switch (text[i + 1]) {
        case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
          i += 2;
          continue;
        case 'u': {
          if (i + 6 > n || text[i + 2] != '0' || text[i + 3] != '0') return kNpos;
          const int hi = hex_value(text[i + 4]);
          const int lo = hex_value(text[i + 5]);
          if (hi < 0 || lo < 0 || !is_written_as_u_escape(static_cast<unsigned>(hi * 16 + lo))) return kNpos;
          i += 6;
          continue;
        }
        default:
          return kNpos;  // "\/" and every other escape the writer never writes
      }
    }
    if (c < 0x20) return kNpos;  // a raw control byte is not JSON
    const std::size_t len = base::utf8_sequence_length(text, i);
    if (len == 0) return kNpos;
    i += len;
  }
  return kNpos;
}

}  // namespace

std::size_t compact_string_end(std::string_view text, std::size_t pos) {
  bool escaped = false;
  return string_end(text, pos, escaped);
}

std::size_t compact_value_end(std::string_view text, std::size_t pos, int depth) {
  if (pos >= text.size()) return kNpos;
  switch (text[pos]) {
    case '"': return compact_string_end(text, pos);
    case '{': return depth + 1 >= kMaxCompactDepth ? kNpos : compact_object_end(text, pos, depth + 1);
    case '[': return depth + 1 >= kMaxCompactDepth ? kNpos : compact_array_end(text, pos, depth + 1);
    case 't': return literal_end(text, pos, "true");
    case 'f': return literal_end(text, pos, "false");
    case 'n': return literal_end(text, pos, "null");
    default: return compact_number_end(text, pos);
  }
}

std::size_t compact_key_end(std::string_view text, std::size_t pos, std::string_view& key) {
  if (pos >= text.size() || text[pos] != '"') return kNpos;
  bool escaped = false;
  const std::size_t end = string_end(text, pos, escaped);
  if (end == kNpos || escaped || end >= text.size() || text[end] != ':') return kNpos;
  key = text.substr(pos + 1, end - pos - 2);
  return end + 1;
}

bool is_compact_form(std::string_view text) { return compact_value_end(text, 0) == text.size(); }

}  // namespace qb::analysis::otel
