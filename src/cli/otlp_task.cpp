#include "cli/otlp_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "http/server.hpp"
#include "otlp/intake/serve_otlp.hpp"

namespace qb::cli {

boost::asio::awaitable<void> run_otlp_task(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<protocol::TraceSink> sink,
                                           protocol::ActivityTracker tracker) {
  // The sweep task starts on the runtime's own executor, not on this task's strand: aborting this
  // task at the orderly stop ends the serving, and the sweep goes on by itself.
  auto router = otlp::serve_otlp(std::move(sink), std::move(tracker), listener.get_executor());
  (void)co_await http::serve(std::move(listener), std::move(router.handler), std::move(router.limits));
}

}  // namespace qb::cli
