#include "console/console_task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/server.hpp"

namespace qb::console {
namespace {

namespace bhttp = boost::beast::http;

// Every request is one the console does not serve yet.
class NotYetServed final : public http::Handler {
 public:
  NotYetServed(store::StoreReader reader, protocol::ActivityTracker tracker)
      : reader_(std::move(reader)), tracker_(std::move(tracker)) {}

  boost::asio::awaitable<http::Response> answer(http::Request request) const override {
    tracker_.touch();
    co_return http::make_response(request, bhttp::status::not_found);
  }

 private:
  store::StoreReader reader_;  // what the console's reads will open their connections from
  mutable protocol::ActivityTracker tracker_;
};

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
                                          protocol::ActivityTracker tracker) {
  auto handler = std::make_shared<const NotYetServed>(std::move(reader), std::move(tracker));
  const boost::system::error_code ec = co_await http::serve(std::move(listener), std::move(handler));
  if (ec) write_stderr_line(fmt::format("quillbrook-agent: console stopped: {}\n", ec.message()));
}

}  // namespace qb::console
