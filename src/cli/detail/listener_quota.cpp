#include "cli/detail/listener_quota.hpp"

namespace qb::cli::detail {

bool ListenerQuota::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used != 0 && (used > limits_.frame_budget_bytes || n > limits_.frame_budget_bytes - used)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ListenerQuota::give_back(std::size_t n) {
  if (n != 0) used_.fetch_sub(n, std::memory_order_relaxed);
}

bool ListenerQuota::try_open() {
  std::size_t open = open_.load(std::memory_order_relaxed);
  do {
    if (open >= limits_.max_connections) return false;
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace qb::cli::detail
