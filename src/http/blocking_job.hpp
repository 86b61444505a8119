#pragma once
// Blocking work (a store read, a tool call) handed from a coroutine on a worker thread to the
// runtime's blocking pool. The waiting coroutine holds no worker thread while the job runs, so a
// slow query or a store that stays busy for its whole busy time-out stalls only its own request.
//
// A job, once started, runs to its end even when its waiter is gone (the connection closed, the
// server stopped): its result is then dropped. Jobs must not capture references to the waiter's
// frame; they own what they use.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace qb::http {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

// The job ended without handing back a result: it threw (out of memory, a library's exception).
struct JobFailure {
  std::string message;
};

template <class R>
using JobResult = std::expected<R, JobFailure>;

// The number of threads of a blocking pool for this machine: enough for several console requests
// side by side, few enough that idle threads cost nothing worth noticing.
[[nodiscard]] unsigned blocking_pool_threads();

// "the job failed: <what>" for a caught exception.
[[nodiscard]] JobFailure job_failure(const std::exception_ptr& e);

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_job(F job) {
  co_return job();
}
}  // namespace detail

// Runs `job()` on `pool` and resumes the caller on its own executor with the job's value, or with
// a JobFailure when the job threw. R must be default-constructible (Asio hands one over beside an
// exception).
template <class F>
boost::asio::awaitable<JobResult<std::invoke_result_t<F&>>> run_blocking(BlockingExecutor pool, F job) {
  auto [e, value] = co_await boost::asio::co_spawn(pool, detail::run_job(std::move(job)),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (e) co_return std::unexpected(job_failure(e));
  co_return std::move(value);
}

}  // namespace qb::http
