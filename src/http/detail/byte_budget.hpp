#pragma once
// The bytes that one listener's connections may hold together in one kind of buffer (the unfinished
// request heads, or the request bodies), beyond the part that every connection may hold without
// asking (ServerLimits::head_budget, body_budget). Shared by the listener's connections on any I/O
// thread; internal to the server.

#include <atomic>
#include <cstddef>

namespace qb::http::detail {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes, or nothing and false when they would take the budget past its limit.
  [[nodiscard]] bool take(std::size_t n);
  // Gives back bytes taken before. When the bytes held fall from most of the budget to little of
  // it, the freed memory is handed back to the system (see the .cpp).
  void give_back(std::size_t n);

  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> high_{false};  // used_ rose past half of the limit since the last trim
};

// One connection's share of the budget: the bytes its buffer may hold beyond the free part.
// Lives on the connection's strand; gives everything back when destroyed.
class ByteReservation {
 public:
  explicit ByteReservation(ByteBudget& budget) : budget_(budget) {}
  ByteReservation(const ByteReservation&) = delete;
  ByteReservation& operator=(const ByteReservation&) = delete;
  ~ByteReservation() { (void)resize(0); }

  // Holds exactly `bytes` of the budget; false (and unchanged) when growing would pass its limit.
  [[nodiscard]] bool resize(std::size_t bytes);
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  ByteBudget& budget_;
  std::size_t bytes_ = 0;
};

}  // namespace qb::http::detail
