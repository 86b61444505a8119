#include "store/search/search_numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace qb::store {
namespace {

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && base::is_ascii_digit(s[i])) ++i;
  return i;
}

// Whether the whole text is a decimal number in the grammar above. Checked before strtod, which
// would also take hexadecimal, "inf", "nan" and leading spaces.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_end = skip_digits(s, i);
  bool digits = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    std::size_t frac_end = skip_digits(s, i + 1);
    digits = digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_end = skip_digits(s, i);
    if (exp_end == i) return false;
    i = exp_end;
  }
  return i == s.size();
}

// strtod on a checked decimal text; none when the value is beyond a double's range. The program
// never changes the C locale, so the decimal point is ".".
std::optional<double> read_decimal(std::string_view s) {
  const std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(text);
  if (!is_decimal(trimmed)) return std::nullopt;
  return read_decimal(trimmed);
}

std::optional<double> parse_duration(std::string_view text) {
  std::size_t int_end = skip_digits(text, 0);
  if (int_end == 0) return std::nullopt;
  std::size_t number_end = int_end;
  if (number_end < text.size() && text[number_end] == '.') {
    std::size_t frac_end = skip_digits(text, number_end + 1);
    if (frac_end == number_end + 1) return std::nullopt;  // a point needs digits after it
    number_end = frac_end;
  }
  const std::string_view unit = text.substr(number_end);
  double factor = 0;
  if (unit.empty() || unit == "ms") {
    factor = 1000;  // a bare number is milliseconds
  } else if (unit == "s") {
    factor = 1000000;
  } else if (unit == "us" || unit == "\u00B5s") {
    factor = 1;
  } else {
    return std::nullopt;
  }
  auto number = read_decimal(text.substr(0, number_end));
  if (!number) return std::nullopt;
  return *number * factor;
}

std::optional<double> parse_level(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (lower == "debug") return 10;
  if (lower == "info") return 20;
  if (lower == "warning") return 30;
  if (lower == "error") return 40;
  if (lower == "critical") return 50;
  return std::nullopt;
}

std::optional<std::vector<double>> parse_number_list(const std::vector<std::string>& items, ValueParser parser) {
  std::vector<double> numbers;
  numbers.reserve(items.size());
  for (const std::string& item : items) {
    auto number = parser(item);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace qb::store
