#pragma once
// What one SDK listener's connections share: the byte budget of their unfinished frames and the
// count of open connections under the cap (SdkLimits). Shared by the connections on any I/O thread;
// internal to the SDK listener.

#include <atomic>
#include <cstddef>
#include <utility>

#include "cli/sdk_connection.hpp"

namespace qb::cli::detail {

class ListenerQuota {
 public:
  explicit ListenerQuota(SdkLimits limits) : limits_(limits) {}
  ListenerQuota(const ListenerQuota&) = delete;
  ListenerQuota& operator=(const ListenerQuota&) = delete;

  // Takes `n` bytes of the frame budget, or nothing and false when they would take it past its
  // limit. When nothing is taken, any `n` is granted, so that a frame larger than the whole budget
  // still completes once it is alone.
  [[nodiscard]] bool take(std::size_t n);
  void give_back(std::size_t n);
  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Counts a connection open when there is room under the cap; false when the listener is full.
  [[nodiscard]] bool try_open();
  void close() { open_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const SdkLimits limits_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> open_{0};
};

// One frame's share of the budget, held from its length until its batch is handed on; lives on the
// connection's strand and gives its bytes back when destroyed.
class FrameReservation {
 public:
  explicit FrameReservation(ListenerQuota& quota) : quota_(quota) {}
  FrameReservation(const FrameReservation&) = delete;
  FrameReservation& operator=(const FrameReservation&) = delete;
  ~FrameReservation() { release(); }

  [[nodiscard]] bool take(std::size_t n) {
    if (!quota_.take(n)) return false;
    bytes_ = n;
    return true;
  }
  void release() { quota_.give_back(std::exchange(bytes_, 0)); }

 private:
  ListenerQuota& quota_;
  std::size_t bytes_ = 0;
};

}  // namespace qb::cli::detail
