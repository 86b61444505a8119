#include "otlp/intake/intake_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace qb::otlp {

// One request waiting in the queue. Its timer is touched only under the budget's mutex (the
// waiter's expiry and wait, the grant's cancel), so the grant can wake it from any thread without
// using the timer concurrently with its owner.
struct IntakeBudget::Waiter {
  Waiter(const boost::asio::any_io_executor& executor, std::size_t b) : timer(executor), bytes(b) {}
  boost::asio::steady_timer timer;
  std::size_t bytes;
  bool granted = false;  // guarded by the budget's mutex_; once true the bytes are counted as granted
};

IntakeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

IntakeBudget::Lease& IntakeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

IntakeBudget::Lease::~Lease() {
  if (budget_) budget_->release(bytes_);
}

std::shared_ptr<IntakeBudget> IntakeBudget::make(std::size_t capacity, std::chrono::milliseconds patience) {
  return std::make_shared<IntakeBudget>(capacity, patience);
}

std::size_t IntakeBudget::granted() const {
  const std::lock_guard lock(mutex_);
  return granted_;
}

std::size_t IntakeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

void IntakeBudget::set_paused(bool paused) {
  const std::lock_guard lock(mutex_);
  paused_ = paused;
  grant_waiters();
}

bool IntakeBudget::paused() const {
  const std::lock_guard lock(mutex_);
  return paused_;
}

void IntakeBudget::release(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  granted_ -= bytes;
  grant_waiters();
}

// First come, first served: a small request never overtakes a large one that waits, or a steady
// stream of small ones could keep the large one out for ever.
void IntakeBudget::grant_waiters() {
  while (!queue_.empty() && fits(queue_.front()->bytes)) {
    const std::shared_ptr<Waiter> waiter = std::move(queue_.front());
    queue_.pop_front();
    granted_ += waiter->bytes;
    waiter->granted = true;
    waiter->timer.cancel();  // wakes it at once; a wait not yet begun sees `granted` instead
  }
}

void IntakeBudget::leave(const std::shared_ptr<Waiter>& waiter) {
  const std::lock_guard lock(mutex_);
  if (waiter->granted) {
    granted_ -= waiter->bytes;
  } else {
    queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
  }
  grant_waiters();  // its going may let the ones behind it in
}

boost::asio::awaitable<std::optional<IntakeBudget::Lease>> IntakeBudget::acquire(std::size_t bytes) {
  std::shared_ptr<IntakeBudget> self = shared_from_this();
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, bytes);
  {
    const std::lock_guard lock(mutex_);
    if (queue_.empty() && fits(bytes)) {
      granted_ += bytes;
      waiter.reset();
    } else {
      queue_.push_back(waiter);
    }
  }
  if (!waiter) co_return Lease(std::move(self), bytes);

  // Should this coroutine be destroyed while it waits (its connection's executor shut down), the
  // guard takes it out of the queue or gives its grant back: a waiter must never hold budget.
  struct Guard {
    IntakeBudget* budget;
    std::shared_ptr<Waiter> waiter;
    ~Guard() {
      if (waiter) budget->leave(waiter);
    }
  } guard{this, waiter};

  // The wait begins under the mutex, so that a grant either comes before it (and the wait ends at
  // once) or cancels it; patience_ bounds it either way. (A named initiation: g++ 12 destroys a
  // temporary holding a shared_ptr inside a co_await expression twice.)
  auto begin_wait = [this, waiter](auto handler) {
    const std::lock_guard lock(mutex_);
    if (waiter->granted) {
      waiter->timer.expires_at(boost::asio::steady_timer::time_point::min());
    } else {
      waiter->timer.expires_after(patience_);
    }
    waiter->timer.async_wait(std::move(handler));
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  (void)co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(begin_wait, token);

  guard.waiter.reset();
  bool granted = false;
  {
    const std::lock_guard lock(mutex_);
    granted = waiter->granted;
    if (!granted) {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
      grant_waiters();
    }
  }
  if (!granted) co_return std::nullopt;
  co_return Lease(std::move(self), bytes);
}

}  // namespace qb::otlp
