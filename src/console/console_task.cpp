#include "console/console_task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "console/router.hpp"
#include "http/server.hpp"

namespace qb::console {
namespace {

void write_stderr_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

boost::asio::awaitable<void> console_task(boost::asio::ip::tcp::acceptor listener, store::StoreReader reader,
                                          protocol::ActivityTracker tracker, http::BlockingExecutor pool) {
  boost::system::error_code ec;
  const bool loopback = listener.local_endpoint(ec).address().is_loopback() && !ec;
  auto router = build_router(std::move(reader), std::move(tracker), pool, loopback);
  ec = co_await http::serve(std::move(listener), std::move(router));
  if (ec) write_stderr_line(fmt::format("quillbrook-agent: console stopped: {}\n", ec.message()));
}

}  // namespace qb::console
