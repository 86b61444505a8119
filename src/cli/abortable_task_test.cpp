#include "cli/abortable_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace qb::cli {
namespace {

namespace asio = boost::asio;

// Waits an hour unless aborted; tells how its wait ended.
asio::awaitable<void> long_wait(std::shared_ptr<std::promise<boost::system::error_code>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->set_value(ec);
}

TEST(AbortableTask, AbortEndsThePendingWaitFromAnotherThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });

  auto ended = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = ended->get_future();
  const AbortableTask task = AbortableTask::spawn(io, long_wait(ended));
  // No pause needed: the task's start and the abort go through the same strand, in that order.
  task.abort();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), asio::error::operation_aborted);

  work.reset();
  io.stop();
  for (std::thread& t : runners) t.join();
}

}  // namespace
}  // namespace qb::cli
