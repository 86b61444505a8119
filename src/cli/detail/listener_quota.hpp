#pragma once
// What one SDK listener's connections share: the byte budget of their unfinished frames and the
// count of open connections under the cap (SdkLimits). Shared by the connections on any I/O thread;
// internal to the SDK listener.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "cli/sdk_connection.hpp"

namespace qb::cli::detail {

class ListenerQuota {
 public:
  explicit ListenerQuota(SdkLimits limits) : limits_(limits) {}
  ListenerQuota(const ListenerQuota&) = delete;
  ListenerQuota& operator=(const ListenerQuota&) = delete;

  // A frame being read is counted from its first byte to its hand-over; its ticket orders it among
  // the others.
  [[nodiscard]] std::uint64_t begin_frame();
  void end_frame(std::uint64_t ticket);

  // Takes `n` more bytes for the frame `ticket`, or nothing and false when they would take the
  // budget past its limit. The frame that began first among those unfinished is always granted, so
  // that frames waiting for each other's bytes can never all wait: at most the budget plus one
  // frame is held.
  [[nodiscard]] bool take(std::size_t n, std::uint64_t ticket);
  void give_back(std::size_t n);
  [[nodiscard]] std::size_t used() const;

  // Counts a connection open when there is room under the cap; false when the listener is full.
  [[nodiscard]] bool try_open();
  void close() { open_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const SdkLimits limits_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;                // guarded by mutex_
  std::uint64_t next_ticket_ = 0;       // guarded by mutex_
  std::set<std::uint64_t> unfinished_;  // guarded by mutex_: tickets of the frames being read
  std::atomic<std::size_t> open_{0};
};

// One frame's share of the budget, from its first byte until its batch is handed on: it grows with
// the bytes received, lives on the connection's strand, and gives everything back when destroyed.
class FrameReservation {
 public:
  explicit FrameReservation(ListenerQuota& quota) : quota_(quota), ticket_(quota.begin_frame()) {}
  FrameReservation(const FrameReservation&) = delete;
  FrameReservation& operator=(const FrameReservation&) = delete;
  ~FrameReservation() {
    quota_.give_back(bytes_);
    quota_.end_frame(ticket_);
  }

  [[nodiscard]] bool take(std::size_t n) {
    if (!quota_.take(n, ticket_)) return false;
    bytes_ += n;
    return true;
  }

 private:
  ListenerQuota& quota_;
  const std::uint64_t ticket_;
  std::size_t bytes_ = 0;
};

}  // namespace qb::cli::detail
