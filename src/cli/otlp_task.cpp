#include "cli/otlp_task.hpp"

#include "http/server.hpp"
#include "otlp/serve_otlp.hpp"

namespace qb::cli {

boost::asio::awaitable<void> run_otlp_task(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<protocol::TraceSink> sink,
                                           protocol::ActivityTracker tracker) {
  auto handler = otlp::serve_otlp(std::move(sink), std::move(tracker));
  (void)co_await http::serve(std::move(listener), std::move(handler));
}

}  // namespace qb::cli
