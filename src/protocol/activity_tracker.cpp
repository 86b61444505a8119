/*
 * Opening or closing a connection changes the count and then stores the time through touch();
 * idle_seconds() reads the count first and looks at the time only when the count is zero.
 */
#include "protocol/activity_tracker.hpp"

namespace qb::protocol {

ActivityTracker::ActivityTracker()
    : last_activity_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::uint64_t ActivityTracker::epoch_seconds(Clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void ActivityTracker::touch(Clock::time_point now) {
  last_activity_->store(epoch_seconds(now), std::memory_order_relaxed);
}

void ActivityTracker::connection_opened(Clock::time_point now) {
  open_connections_->fetch_add(1, std::memory_order_relaxed);
  touch(now);
}

void ActivityTracker::connection_closed(Clock::time_point now) {
  // The count is unsigned and has no floor, so each close needs an earlier open: one too many
  // would wrap it to the largest value and hold idle_seconds() at 0.
  open_connections_->fetch_sub(1, std::memory_order_relaxed);
  touch(now);
}

std::int64_t ActivityTracker::idle_seconds(Clock::time_point now) const {
  if (open_connections_->load(std::memory_order_relaxed) != 0) return 0;
  const std::uint64_t current = epoch_seconds(now);
  const std::uint64_t last = last_activity_->load(std::memory_order_relaxed);
  // Modular difference read as signed: negative when `last` is ahead of `current`.
  return static_cast<std::int64_t>(current - last);
}

}  // namespace qb::protocol
