#pragma once
// When the agent was last used and how many SDK connections are open, for the idle timer of an
// agent started with --idle-exit. Every SDK connection, frame, OTLP request and console request
// touches it; the idle timer asks for the idle seconds.
//
// Copies share the same two counters (shared ownership), so each task keeps its own copy. Every
// access is one relaxed atomic operation: any thread, no lock, and no order between the counters,
// which is enough for a timer that checks every second or more.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qb::protocol {

class ActivityTracker {
 public:
  using Clock = std::chrono::system_clock;

  // Both counters at 0 (no activity yet, no connection).
  ActivityTracker();

  // Stores the current time as the last activity. The overloads taking a time point serve tests.
  void touch() { touch(Clock::now()); }
  void touch(Clock::time_point now);
  // One more open SDK connection, then a touch.
  void connection_opened() { connection_opened(Clock::now()); }
  void connection_opened(Clock::time_point now);
  // One connection fewer, then a touch.
  void connection_closed() { connection_closed(Clock::now()); }
  void connection_closed(Clock::time_point now);

  // 0 while a connection is open; otherwise the seconds since the last activity, negative when the
  // last activity is later than now (the clock went back, or a touch raced this read).
  [[nodiscard]] std::int64_t idle_seconds() const { return idle_seconds(Clock::now()); }
  [[nodiscard]] std::int64_t idle_seconds(Clock::time_point now) const;

  [[nodiscard]] std::uint64_t last_activity() const { return last_activity_->load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t open_connections() const { return open_connections_->load(std::memory_order_relaxed); }

  // Whole seconds since the Unix epoch, the fraction dropped; 0 for a time before 1970.
  [[nodiscard]] static std::uint64_t epoch_seconds(Clock::time_point t);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_;
  std::shared_ptr<std::atomic<std::size_t>> open_connections_;
};

}  // namespace qb::protocol
