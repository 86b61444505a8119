/*
 * Answers a request in fixed steps: answer() notes the origin and method, marks the agent as used,
 * checks the host, lets route() find and run a handler, and turns the result into an HTTP response
 * for cors_layer to finish. Refusals are Answer values just like a handler's results, so they
 * leave by the same way. Apart from the tracker, a request changes nothing in the router.
 */
#include "console/router.hpp"

#include <boost/beast/http/field.hpp>

#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "console/local_origin.hpp"
#include "console/route_match.hpp"

namespace qb::console {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kApiPrefix = "/api/";

bool method_allowed(RouteMethods methods, bhttp::verb method) {
  switch (methods) {
    case RouteMethods::kGet:
      return method == bhttp::verb::get || method == bhttp::verb::head;
    case RouteMethods::kDelete:
      return method == bhttp::verb::delete_;
    case RouteMethods::kAny:
      return true;
  }
  return false;
}

// Two texts are enough: this is reached only after method_allowed has said no, which it never does
// for kAny.
std::string_view allow_text(RouteMethods methods) { return methods == RouteMethods::kDelete ? "DELETE" : "GET,HEAD"; }

Answer method_not_allowed(RouteMethods methods) { return Answer{405, {}, {}, std::string(allow_text(methods))}; }

http::Response to_response(const http::Request& request, Answer answer) {
  http::Response res{static_cast<bhttp::status>(answer.status), request.version()};
  res.keep_alive(request.keep_alive());
  if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
  if (!answer.allow.empty()) res.set(bhttp::field::allow, answer.allow);
  if (!answer.cache_control.empty()) res.set(bhttp::field::cache_control, answer.cache_control);
  // The length is taken before the body is moved away and is set even when the body is left out,
  // so a HEAD request for a 4-byte answer still reports 4.
  const std::size_t length = answer.body.size();
  if (request.method() != bhttp::verb::head) res.body() = std::move(answer.body);
  res.content_length(length);
  return res;
}

}  // namespace

Router::Router(std::vector<Route> routes, RouteHandler api_fallback, RouteHandler fallback, ConsoleState state,
               protocol::ActivityTracker tracker, bool check_host)
    : routes_(std::move(routes)),
      api_fallback_(api_fallback),
      fallback_(fallback),
      state_(std::move(state)),
      tracker_(std::move(tracker)),
      check_host_(check_host) {}

boost::asio::awaitable<http::Response> Router::answer(http::Request request) const {
  // The local-origin layer, on the way in: what it needs of the request, before anything runs.
  std::optional<std::string> origin;
  if (const auto it = request.find(bhttp::field::origin); it != request.end()) origin = std::string(it->value());
  // False for HEAD too, although HEAD runs the same handlers as GET.
  const bool was_get = request.method() == bhttp::verb::get;

  // The activity layer: every request keeps an idle-exiting agent alive, whatever its answer.
  tracker_.touch();

  Answer answer;
  const auto host = request.find(bhttp::field::host);
  // The check stands before routing, so a refused request runs no handler; its 403 still goes
  // through to_response and cors_layer.
  if (check_host_ && host != request.end() && !is_loopback_host(host->value())) {
    answer = plain_text(403, "forbidden: this console answers only requests addressed to localhost or a loopback address");
  } else {
    answer = co_await route(request);
  }
  http::Response response = to_response(request, std::move(answer));
  cors_layer(origin, was_get, response);
  co_return response;
}

// The path, query and raw segment below are views into the request, which answer() keeps alive
// while it awaits this coroutine.
boost::asio::awaitable<Answer> Router::route(const http::Request& request) const {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  // Without a "?" the position is npos and substr takes the whole target. "/api/traces?q=a+b"
  // splits into "/api/traces" and "q=a+b".
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  const Route* matched = nullptr;
  std::string_view raw_segment;
  // Literal paths first, so that "/api/traces/summary" never reads as a trace id.
  for (const bool with_segment : {false, true}) {
    for (const Route& r : routes_) {
      if (has_segment(r.path) != with_segment) continue;
      if (const auto segment = match_route(r.path, path)) {
        matched = &r;
        raw_segment = *segment;
        break;
      }
    }
    if (matched != nullptr) break;
  }

  RouteRequest req{state_, {}, {}, request.method()};
  RouteHandler handler = nullptr;
  if (matched != nullptr) {
    // The path has already been chosen, so a wrong method on a known path ends here with 405 and
    // does not fall through to the catch-all.
    if (!method_allowed(matched->methods, request.method())) co_return method_not_allowed(matched->methods);
    // Decoding waits until after the match, so "a%2Fb" counts as one segment and reaches the
    // handler as "a/b". Decoded first, its slash would have made the path fail to match.
    req.segment = percent_decode(raw_segment, false);
    if (!base::is_valid_utf8(req.segment)) co_return plain_text(400, "bad request: the path is not UTF-8 once decoded");
    handler = matched->handler;
  } else if (path.size() > kApiPrefix.size() && path.starts_with(kApiPrefix)) {
    handler = api_fallback_;
  } else {
    // The files need only the raw target: no query map to build on the path that serves them.
    req.target = std::string(target);
    co_return co_await fallback_(std::move(req));
  }
  // Read this late so that requests refused above do not pay for a query map.
  req.query = read_query(query);
  co_return co_await handler(std::move(req));
}

}  // namespace qb::console
