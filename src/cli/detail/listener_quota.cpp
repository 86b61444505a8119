/*
 * Keeps the shared counts of one listener: a mutex guards the bytes and tickets of unfinished
 * frames, while open connections are a separate atomic that never waits for it.
 */
#include "cli/detail/listener_quota.hpp"

namespace qb::cli::detail {

std::uint64_t ListenerQuota::begin_frame() {
  const std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  unfinished_.insert(ticket);
  return ticket;
}

void ListenerQuota::end_frame(std::uint64_t ticket) {
  const std::lock_guard lock(mutex_);
  unfinished_.erase(ticket);
}

bool ListenerQuota::take(std::size_t n, std::uint64_t ticket) {
  const std::lock_guard lock(mutex_);
  // The first test keeps the subtraction from wrapping, since the oldest frame may overrun the
  // limit: with limit 100 and used_ 120, 100 - 120 would be huge.
  const bool fits = used_ <= limits_.frame_budget_bytes && n <= limits_.frame_budget_bytes - used_;
  if (!fits && (unfinished_.empty() || *unfinished_.begin() != ticket)) return false;
  used_ += n;
  return true;
}

void ListenerQuota::give_back(std::size_t n) {
  const std::lock_guard lock(mutex_);
  used_ -= n;
}

std::size_t ListenerQuota::used() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

bool ListenerQuota::try_open() {
  std::size_t open = open_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads open, so the cap is tested again before each retry.
    if (open >= limits_.max_connections) return false;
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace qb::cli::detail
