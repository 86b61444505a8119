#pragma once
// The memory that OTLP requests may hold together between reading their body and the sweep that
// drains the spans they filed: the decoded spans (and, for OTLP/JSON, the parsed document they are
// read from), then the same spans collecting in the span assembler. The assembler bounds what it holds once spans are filed, the writer queue what
// waits for the store; without this budget nothing bounds the requests in between, and eight 64 MiB
// bodies of small spans decoded side by side take gigabytes.
//
// A request asks for its estimated cost before it decodes and gives it back once the sweep has
// drained the spans it filed (the Lease's destructor, so every path gives it back: a decode error,
// a request whose connection is dropped, a coroutine destroyed while it waits, a poisoned lock). Requests are served first come
// first served; one is granted when its cost fits beside what is granted, or when nothing is
// granted at all, so a request larger than the whole budget still goes through, alone. One that
// is not granted within the patience gets nothing, and its caller answers 503 with Retry-After.
//
// The sweep may also pause the budget: while the writer queue has no room for the traces it drained,
// it grants nothing, and new requests wait and are answered 503 in the same way.
//
// Waiting is asynchronous: the waiter's coroutine sleeps on a timer of its own executor (its
// connection's strand), which the grant wakes by a post to that executor, never by touching the
// timer from another thread. The budget's small mutex guards only its counters and queue, held for
// a few instructions and never across a wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qb::otlp {

class IntakeBudget : public std::enable_shared_from_this<IntakeBudget> {
  struct Waiter;

 public:
  // Bytes granted until destroyed or moved from; then they go back to the budget and the next
  // waiters that fit are woken. Move-only; it keeps the budget alive.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    [[nodiscard]] std::size_t bytes() const { return bytes_; }

   private:
    friend class IntakeBudget;
    Lease(std::shared_ptr<IntakeBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<IntakeBudget> budget_;  // null once moved from
    std::size_t bytes_;
  };

  // Must be owned by a std::shared_ptr (leases and waiters hold on to it).
  [[nodiscard]] static std::shared_ptr<IntakeBudget> make(std::size_t capacity, std::chrono::milliseconds patience);

  // Waits on the calling coroutine's executor until `bytes` are granted and returns the lease, or
  // returns nothing after the patience has passed without a grant. Any thread; never blocks one.
  boost::asio::awaitable<std::optional<Lease>> acquire(std::size_t bytes);

  // While paused, nothing is granted: requests wait as for a full budget (a request granted before
  // goes on). Unpausing grants the waiters that fit. Any thread.
  void set_paused(bool paused);
  [[nodiscard]] bool paused() const;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::chrono::milliseconds patience() const { return patience_; }
  // Bytes granted now, and requests waiting; for tests and for the flood benchmark's report.
  [[nodiscard]] std::size_t granted() const;
  [[nodiscard]] std::size_t waiting() const;

  IntakeBudget(std::size_t capacity, std::chrono::milliseconds patience) : capacity_(capacity), patience_(patience) {}

 private:
  bool fits(std::size_t bytes) const { return !paused_ && (granted_ == 0 || granted_ + bytes <= capacity_); }
  void release(std::size_t bytes);
  void grant_waiters();  // mutex_ held
  void leave(const std::shared_ptr<Waiter>& waiter);

  const std::size_t capacity_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::size_t granted_ = 0;                    // guarded by mutex_
  bool paused_ = false;                        // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mutex_; oldest first
};

}  // namespace qb::otlp
