#pragma once
// The retry delay of the upload loop: doubling from the initial delay up to a ceiling, raised to
// the server's Retry-After when that asks for longer, and back to the start after any success.
// With the agent's settings the delays run 1, 2, 4, ... 256, 300, 300 s.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qb::sender {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  Backoff(Duration initial, Duration maximum) : initial_(initial), maximum_(maximum), current_(initial) {}

  // The delay before the next attempt after a failed one, and the doubled delay for the failure
  // after it.
  [[nodiscard]] Duration next_delay(std::optional<std::uint64_t> hint_seconds);
  // An accepted upload: the next failure waits the initial delay again.
  void reset() { current_ = initial_; }
  [[nodiscard]] Duration current() const { return current_; }

 private:
  Duration initial_;
  Duration maximum_;
  Duration current_;
};

}  // namespace qb::sender
