#include "analysis/attrs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/unicode_case.hpp"
#include "base/unicode_space.hpp"
#include "json/writer.hpp"

namespace qb::analysis {
namespace {

// Decodes the well-formed UTF-8 character that starts at `pos` into `c` and returns its length;
// 0 when the bytes there are not a well-formed character (they are then never white space).
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& c) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + len > s.size()) return 0;
  char32_t v = b0 & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  c = v;
  return len;
}

// Length of the white-space character that ends at `end` (exclusive), or 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // White space is at most 3 bytes long in UTF-8; try each possible start.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c = 0;
    if (decode_at(s, end - len, c) == len) return is_space(c) ? len : 0;
  }
  return 0;
}

void append_double_text(std::string& out, double d) {
  // Whole numbers below 1e16 always show one decimal ("3.0"), whatever the shortest form would be;
  // they are exact in an int64, so the digits are exact too.
  if (std::isfinite(d) && std::fabs(d) < 1e16 && d == std::trunc(d)) {
    auto whole = static_cast<std::int64_t>(d);
    if (std::signbit(d)) {
      out.push_back('-');
      whole = -whole;
    }
    out.append(std::to_string(whole));
    out.append(".0");
    return;
  }
  json::append_double(out, d);
}

}  // namespace

const json::Value* find_attr(const json::Object& attrs, std::string_view key) {
  // Past this many members, the binary search's few byte comparisons cost less than the pass.
  constexpr std::size_t kMaxScanned = 16;
  if (attrs.size() > kMaxScanned) return attrs.find(key);
  for (const auto& [name, value] : attrs) {
    if (std::string_view(name) == key) return &value;  // keys are unique: the first match is the one
  }
  return nullptr;
}

bool is_space(char32_t c) { return base::is_white_space(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, pos, c);
    if (len == 0 || !is_space(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view first_word(std::string_view text) {
  std::string_view rest = trim_start(text);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(rest, pos, c);
    if (len == 0) {
      ++pos;  // a stray byte belongs to the word
      continue;
    }
    if (is_space(c)) break;
    pos += len;
  }
  return rest.substr(0, pos);
}

bool contains_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, pos, c);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (is_space(c)) return true;
    pos += len;
  }
  return false;
}

bool truthy(const json::Value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case json::Value::Kind::kNull:
      return false;
    case json::Value::Kind::kBool:
      return *value->as_bool();
    case json::Value::Kind::kUnsigned:
      return *value->as_unsigned() != 0;
    case json::Value::Kind::kSigned:
      return *value->as_signed() != 0;
    case json::Value::Kind::kDouble:
      return *value->as_double() != 0.0;
    case json::Value::Kind::kString:
      return !value->as_string()->empty();
    case json::Value::Kind::kArray:
      return !value->as_array()->empty();
    case json::Value::Kind::kObject:
      return !value->as_object()->empty();
  }
  return false;
}

void append_attr_text(std::string& out, const json::Value* value) {
  if (value == nullptr) {
    out.append("None");
    return;
  }
  switch (value->kind()) {
    case json::Value::Kind::kNull:
      out.append("None");
      return;
    case json::Value::Kind::kBool:
      out.append(*value->as_bool() ? "True" : "False");
      return;
    case json::Value::Kind::kUnsigned: {
      std::uint64_t u = *value->as_unsigned();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.append(std::to_string(u));
      } else {
        append_double_text(out, static_cast<double>(u));
      }
      return;
    }
    case json::Value::Kind::kSigned:
      out.append(std::to_string(*value->as_signed()));
      return;
    case json::Value::Kind::kDouble:
      append_double_text(out, *value->as_double());
      return;
    case json::Value::Kind::kString:
      out.append(*value->as_string());
      return;
    case json::Value::Kind::kArray:
    case json::Value::Kind::kObject:
      json::append_compact(out, *value);
      return;
  }
}

std::string attr_text(const json::Value* value) {
  if (value != nullptr) {
    if (const std::string* s = value->as_string()) return *s;
  }
  std::string out;
  append_attr_text(out, value);
  return out;
}

std::string_view attr_text_view(const json::Value* value, std::string& scratch) {
  if (value != nullptr) {
    if (const std::string* s = value->as_string()) return *s;
  }
  scratch.clear();
  append_attr_text(scratch, value);
  return scratch;
}

std::string attr_text_or(const json::Object& attrs, std::string_view key, std::string_view fallback) {
  const json::Value* value = find_attr(attrs, key);
  if (!truthy(value)) return std::string(fallback);
  return attr_text(value);
}

const std::string* find_string(const json::Object& attrs, std::string_view key) {
  const json::Value* value = find_attr(attrs, key);
  return value == nullptr ? nullptr : value->as_string();
}

std::optional<std::string> string_attr(const json::Object& attrs, std::string_view key) {
  if (const std::string* s = find_string(attrs, key)) return *s;
  return std::nullopt;
}

std::int64_t int_reading(const json::Value* value) {
  if (value == nullptr) return 0;
  return value->as_int64().value_or(0);
}

bool starts_with_select(std::string_view text) {
  // Only the beginning matters, so only a bounded prefix is upper-cased: a character never
  // upper-cases to fewer characters, so the first 6 decide.
  if (text.size() >= 6 && std::all_of(text.begin(), text.begin() + 6, [](char c) { return c > 0 && c < 0x7F; })) {
    // Six ASCII bytes are the first six characters, and ASCII upper-cases byte for byte.
    constexpr std::string_view kSelect = "SELECT";
    for (std::size_t i = 0; i < 6; ++i) {
      const char c = text[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != kSelect[i]) return false;
    }
    return true;
  }
  std::size_t end = 0;
  for (int chars = 0; end < text.size() && chars < 6; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return base::to_upper(text.substr(0, end)).starts_with("SELECT");
}

}  // namespace qb::analysis
