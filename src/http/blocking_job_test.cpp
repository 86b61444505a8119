/*
 * Checks run_blocking from the waiter's side: a coroutine on the test thread's io_context awaits a
 * job on a one-thread pool, then reports where each part ran or which error came back. Both tests
 * drive that context through run_on_worker.
 */
#include "http/blocking_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qb::http {
namespace {

namespace asio = boost::asio;

// Runs `task` to its end on a one-thread io_context (the "worker") beside a one-thread pool.
template <class T>
T run_on_worker(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  // Returns once the coroutine has finished, even while it waits on the pool; an exception leaves
  // `out` empty.
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

TEST(BlockingJob, RunsOnThePoolAndResumesTheWaiterOnItsOwnThread) {
  asio::thread_pool pool(1);
  const auto worker = std::this_thread::get_id();
  struct Seen {
    std::thread::id job, resumed;
    int value = 0;
  };
  auto task = [](asio::thread_pool::executor_type ex) -> asio::awaitable<Seen> {
    Seen seen;
    // The job may write into the waiter's frame here because io.run() keeps that frame alive until
    // the job has ended.
    auto result = co_await run_blocking(ex, [&seen] {
      seen.job = std::this_thread::get_id();
      return 42;
    });
    seen.resumed = std::this_thread::get_id();
    seen.value = result.value_or(-1);
    co_return seen;
  };
  const Seen seen = run_on_worker(task(pool.get_executor()));
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.job, worker);
  EXPECT_EQ(seen.resumed, worker);
}

TEST(BlockingJob, AThrowingJobIsAFailureWithItsText) {
  asio::thread_pool pool(1);
  auto task = [](asio::thread_pool::executor_type ex) -> asio::awaitable<std::string> {
    // The lambda only throws, so without `-> int` its result would be void, leaving run_blocking
    // no value type to hand back.
    auto result = co_await run_blocking(ex, []() -> int { throw std::runtime_error("disk on fire"); });
    co_return result ? std::string("value") : result.error().message;
  };
  EXPECT_EQ(run_on_worker(task(pool.get_executor())), "the job failed: disk on fire");
}

}  // namespace
}  // namespace qb::http
