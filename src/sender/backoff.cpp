#include "sender/backoff.hpp"

#include <algorithm>

namespace qb::sender {

Backoff::Duration Backoff::next_delay(std::optional<std::uint64_t> hint_seconds) {
  Duration delay = current_;
  if (hint_seconds) {
    // Parsed hints are at most an hour; the clamp only keeps the conversion below from overflowing.
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(*hint_seconds, 1ull << 32));
    delay = std::max<Duration>(delay, std::chrono::seconds(seconds));
  }
  // Double without overflow: a ceiling below the current delay simply wins.
  current_ = current_ > maximum_ / 2 ? maximum_ : std::min(current_ * 2, maximum_);
  return delay;
}

}  // namespace qb::sender
