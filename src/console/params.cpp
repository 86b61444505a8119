/*
 * Turns the text values of a parsed query into search texts, limits, cursors and id checks. The
 * parameter readers look their names up through query_value; the numeric ones check the characters
 * before std::from_chars converts them, so malformed text ends as none or the default rather than
 * an error. Nothing is kept between calls.
 */
#include "console/params.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"

namespace qb::console {
namespace {

// The emptiness test is needed because base::all_ascii_digits accepts an empty text.
bool all_digits(std::string_view text) { return !text.empty() && base::all_ascii_digits(text); }

// Digits only, already checked; none when they overflow.
std::optional<std::int64_t> read_digits(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow comes back as an error code: "9223372036854775808", one above the largest value,
  // gives none.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// An optional single sign, then digits, fitting a signed 64-bit integer.
std::optional<std::int64_t> read_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // std::from_chars takes no plus sign, so the sign is removed here; a second one, as in "+-5",
    // then fails the digit check.
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  if (negative) {
    // Read with the sign so that the smallest value, whose magnitude has no positive twin, fits.
    std::string with_sign = "-";
    with_sign.append(text);
    return read_digits(with_sign);
  }
  return read_digits(text);
}

std::string text_of(const QueryMap& query, std::string_view name) {
  const auto value = query_value(query, name);
  return value ? std::string(*value) : std::string{};
}

}  // namespace

std::string param_search(const QueryMap& query) { return text_of(query, "q"); }

std::string param_service(const QueryMap& query) { return text_of(query, "service"); }

std::int64_t param_limit(const QueryMap& query) {
  const auto text = query_value(query, "limit");
  if (!text) return kDefaultLimit;
  const auto number = read_number(*text);
  if (!number) return kDefaultLimit;
  // Numbers that parse but lie out of range are pulled in: -5 gives 1, 501 gives 500.
  return std::clamp<std::int64_t>(*number, 1, kMaxLimit);
}

std::optional<std::int64_t> param_before(const QueryMap& query) {
  const auto text = query_value(query, "before");
  if (!text || !all_digits(*text)) return std::nullopt;
  return read_digits(*text);
}

std::string query_with_system(const QueryMap& query) {
  std::string q = param_search(query);
  const auto system = query_value(query, "system");
  if (!system || system->empty()) return q;
  std::string out = "system:\"";
  for (const char c : *system) {
    // A quote left in would end the quoted value early; my"sql" is written as system:"mysql".
    if (c != '"') out.push_back(c);
  }
  out += "\" ";
  out += q;
  return out;
}

bool is_trace_id(std::string_view text) {
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return base::is_ascii_digit(c) || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace qb::console
