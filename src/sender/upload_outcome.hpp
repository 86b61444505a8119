#pragma once
// What one upload of a spool file came to, judged from the answer's status and Retry-After header
// alone (the body is never read):
//   200-299                  Sent
//   408, 429, 500-599        Retry, with the Retry-After seconds when readable
//   any other status         Refused: the cloud will never take this file
//   no answer (DNS, connect, TLS, time-out, I/O): Retry without a hint

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace qb::sender {

struct Sent {
  friend bool operator==(const Sent&, const Sent&) = default;
};
struct Retry {
  std::optional<std::uint64_t> hint_seconds;  // at most kMaxRetryAfterSeconds
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct Refused {
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using UploadOutcome = std::variant<Sent, Retry, Refused>;

// A server may ask for a long pause, but never for more than an hour: the spool keeps filling.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 3'600;

// The hint of a Retry-After value: visible ASCII and tabs only, trimmed, then an optional '+' and
// decimal digits within 64 bits, capped at kMaxRetryAfterSeconds. An HTTP date, a unit after the
// number or anything else gives no hint.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The outcome of an answer with this status and the first Retry-After value, if any.
[[nodiscard]] UploadOutcome classify_answer(unsigned status, std::optional<std::string_view> retry_after);

}  // namespace qb::sender
