/*
 * Sorts an HTTP answer by its status into sent, retry or refused, and for a retry reads the
 * Retry-After header as a capped number of seconds.
 */
#include "sender/upload_outcome.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace qb::sender {

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (!base::all_visible_ascii(value)) return std::nullopt;
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits, while
    // a 6 would be 2^64 and is rejected.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return std::min(seconds, kMaxRetryAfterSeconds);
}

UploadOutcome classify_answer(unsigned status, std::optional<std::string_view> retry_after) {
  if (status >= 200 && status <= 299) return Sent{};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return Retry{retry_after ? parse_retry_after(*retry_after) : std::nullopt};
  }
  // Everything else ends here, redirects such as 301 included.
  return Refused{static_cast<std::uint16_t>(status)};
}

}  // namespace qb::sender
