#include "console/console_task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "base/write_line.hpp"
#include "console/router.hpp"
#include "http/server.hpp"

namespace qb::console {
namespace {

// No console route reads a body (DELETE /api/store has none): a client sending more is refused
// with 413 before it can make the connection hold much.
constexpr std::size_t kConsoleBodyLimit = 64 * 1024;

}  // namespace

boost::asio::awaitable<void> console_task(boost::asio::ip::tcp::acceptor listener, store::StoreReader reader,
                                          protocol::ActivityTracker tracker, http::BlockingExecutor pool) {
  boost::system::error_code ec;
  const bool loopback = listener.local_endpoint(ec).address().is_loopback() && !ec;
  auto router = build_router(std::move(reader), std::move(tracker), pool, loopback);
  http::ServerLimits limits;
  limits.body_limit = kConsoleBodyLimit;
  ec = co_await http::serve(std::move(listener), std::move(router), limits);
  if (ec) base::write_line(STDERR_FILENO, fmt::format("quillbrook-agent: console stopped: {}", ec.message()));
}

}  // namespace qb::console
