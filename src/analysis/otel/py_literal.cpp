#include "analysis/otel/py_literal.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "analysis/attrs.hpp"
#include "analysis/otel/int_text.hpp"
#include "analysis/otel/otel_attrs.hpp"
#include "base/ascii.hpp"

namespace qb::analysis::otel {
namespace {

// Every occurrence of `from` replaced by `to`, left to right, one pass.
std::string replace_each(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// A signed 64-bit integer; a longer one is none here and is then read as a float, rather than lost.
// Non-negative integers are held unsigned, the JSON value's own convention, so that a parameter
// compares equal to the same number read from a document.
std::optional<json::Value> read_integer(std::string_view text) {
  const auto value = parse_int64(text);
  if (!value) return std::nullopt;
  return json_int(*value);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether the text is a decimal floating-point number: sign, digits with an optional fraction
// (".5" and "5." included, as Python writes and reads them), an optional exponent; or one of the
// words inf, infinity, nan in any case after an optional sign.
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view word = text.substr(i);
  if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity") ||
      equals_ignoring_ascii_case(word, "nan")) {
    return true;
  }
  std::size_t int_digits = 0;
  while (i < text.size() && base::is_ascii_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && base::is_ascii_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && base::is_ascii_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

std::optional<json::Value> read_float(std::string_view text) {
  if (!is_decimal_float(text)) return std::nullopt;
  // strtod, not from_chars: it saturates an overflow to infinity (which becomes null below) and an
  // underflow to zero, as Python's float() does. The syntax was checked above, so the locale-free
  // subset is all it ever sees, and the agent never changes LC_NUMERIC.
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(d)) return json::Value(nullptr);
  return json::Value(d);
}

}  // namespace

std::vector<std::string> split_literal_items(std::string_view inner) {
  std::vector<std::string> items;
  std::string current;
  char quote = 0;        // the opening quote while inside a quoted text
  bool escaped = false;  // the previous character was an unescaped backslash inside quotes
  for (char c : inner) {
    if (quote != 0) {
      current.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      current.push_back(c);
    } else if (c == ',') {
      items.emplace_back(trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!trim(current).empty()) items.emplace_back(trim(current));
  return items;
}

std::optional<json::Value> parse_py_literal(std::string_view item) {
  const std::string_view text = trim(item);
  if (text == "None") return json::Value(nullptr);
  if (text == "True") return json::Value(true);
  if (text == "False") return json::Value(false);
  if (text.empty()) return std::nullopt;
  if (auto integer = read_integer(text)) return integer;
  if (auto number = read_float(text)) return number;
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    std::string s = replace_each(text.substr(1, text.size() - 2), "\\'", "'");
    s = replace_each(s, "\\\"", "\"");
    s = replace_each(s, "\\\\", "\\");
    return json::Value(std::move(s));
  }
  return std::nullopt;
}

}  // namespace qb::analysis::otel
