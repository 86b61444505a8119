// The process entry: one I/O context run by a thread per core, and the program's logic on the main
// thread, which blocks while the agent runs.

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "base/heap_tuning.hpp"
#include "cli/async_main.hpp"

int main(int argc, char** argv) {
  // Writing to a socket or pipe whose reader has gone must fail with an error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  qb::base::keep_freed_heap_for_reuse();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&io] {
      // Every task catches its own exceptions; one that escapes anyway ends only its handler.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "quillbrook-agent: %s\n", e.what());
          std::fflush(stderr);
        }
      }
    });
  }

  const int status = qb::cli::async_main(args, io);

  // Tasks still pending (connections, the accept loop) are dropped unfinished.
  work.reset();
  io.stop();
  for (std::thread& t : threads) t.join();
  return status;
}
