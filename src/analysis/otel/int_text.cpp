/*
 * Reads a signed 64-bit integer from a whole text by checking its characters first and converting
 * afterwards.
 */
#include "analysis/otel/int_text.hpp"

#include <charconv>

namespace qb::analysis::otel {

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a '-' itself but refuses a '+'.
  const std::string_view body = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // "9223372036854775808" passes the digit check but is out of range, so it gives none here.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace qb::analysis::otel
