/*
 * Answers OTLP/HTTP requests by status alone. A request first touches the activity tracker, then
 * its path is checked, then its method, so a GET of /v1/logs gets 404 and not 405.
 */
#include "otlp/serve_otlp.hpp"

#include <string_view>

namespace qb::otlp {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kTracesPath = "/v1/traces";

// Without a '?', find returns npos and substr keeps the whole target; "/v1/traces?x=1" gives
// "/v1/traces". The result points into the caller's characters and must not outlive them.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

class TracesEndpoint final : public http::Handler {
 public:
  TracesEndpoint(std::shared_ptr<protocol::TraceSink> sink, protocol::ActivityTracker tracker)
      : sink_(std::move(sink)), tracker_(std::move(tracker)) {}

  boost::asio::awaitable<http::Response> answer(http::Request request) const override {
    // Comes before the checks, so that requests ending in 404 or 405 count as activity too.
    tracker_.touch();
    const std::string_view target(request.target().data(), request.target().size());
    if (path_of(target) != kTracesPath) co_return http::make_response(request, bhttp::status::not_found, {}, {});
    if (request.method() != bhttp::verb::post) {
      http::Response res = http::make_response(request, bhttp::status::method_not_allowed, {}, {});
      res.set(bhttp::field::allow, "POST");
      co_return res;
    }
    // Accepted and let go: decoding the body and assembling spans into traces for sink_ is the
    // OTLP receiver's work, still to come.
    co_return http::make_response(request, bhttp::status::ok, {}, {});
  }

 private:
  std::shared_ptr<protocol::TraceSink> sink_;
  // mutable because answer() is const and still has to touch the tracker.
  mutable protocol::ActivityTracker tracker_;
};

}  // namespace

std::shared_ptr<const http::Handler> serve_otlp(std::shared_ptr<protocol::TraceSink> sink,
                                                protocol::ActivityTracker tracker) {
  return std::make_shared<const TracesEndpoint>(std::move(sink), std::move(tracker));
}

}  // namespace qb::otlp
