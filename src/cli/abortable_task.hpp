#pragma once
// A task on the runtime that the agent can abort from its main thread: the console and OTLP
// server tasks, aborted at the orderly stop without waiting for them.
//
// Asio's cancellation is not thread-safe, so the task runs on a strand of its own and the abort is
// posted to that strand; the task's pending operation then ends with operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>

namespace qb::cli {

class AbortableTask {
 public:
  // Starts the task; its result and any exception it ends with are dropped (nobody reads them).
  [[nodiscard]] static AbortableTask spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    auto strand = boost::asio::make_strand(io);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return AbortableTask(std::move(strand), std::move(signal));
  }

  // Asks the task to end at its next wait; returns at once. Any thread.
  void abort() const {
    boost::asio::post(strand_, [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
  }

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  AbortableTask(Strand strand, std::shared_ptr<boost::asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  Strand strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;  // shared with the task's completion
};

}  // namespace qb::cli
