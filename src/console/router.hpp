#pragma once
// The console's router: the route table of the JSON API, the catch-all below /api/, the fallback
// for every other path, and the two layers around all of them.
//
// A request passes the local-origin layer first (it only looks at the Origin on the way in and
// may add two headers on the way out), then the activity layer (every request counts as use of the
// agent: refused methods and unknown paths too), then the loopback-host check, routing and the
// handler. Routing matches paths whole and undecoded: literal paths win over a "{id}" segment
// ("/api/traces/summary" is not a trace id), "/api/{*rest}" takes the /api/ paths no route takes,
// and the fallback everything else.
//
// Method dispatch: a GET route also answers HEAD (the handler runs; the body is left out, its
// length still named); any other method gets 405 with an empty body and Allow "GET,HEAD" (or
// "DELETE" for a DELETE route). The catch-all and the fallback take every method.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/answer.hpp"
#include "console/console_state.hpp"
#include "console/query_map.hpp"
#include "http/server.hpp"
#include "protocol/activity_tracker.hpp"

namespace qb::console {

// What a handler receives; it owns all of it (handlers are coroutines that outlive the router's
// call frame only through this copy).
struct RouteRequest {
  ConsoleState state;
  std::string segment;  // the percent-decoded "{id}" segment, for routes that have one
  QueryMap query;        // read for the routes and the catch-all, not for the fallback
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;    // the raw request target, for the fallback alone (it reads the path undecoded)
};

using RouteHandler = boost::asio::awaitable<Answer> (*)(RouteRequest);

enum class RouteMethods : unsigned char { kGet, kDelete, kAny };

struct Route {
  std::string_view path;  // "/api/traces/{id}/related": literal segments and at most one "{id}"
  RouteMethods methods;
  RouteHandler handler;
};

class Router final : public http::Handler {
 public:
  // `routes` in their order of registration; `check_host` while the listener is on a loopback
  // address.
  Router(std::vector<Route> routes, RouteHandler api_fallback, RouteHandler fallback, ConsoleState state,
         protocol::ActivityTracker tracker, bool check_host);

  boost::asio::awaitable<http::Response> answer(http::Request request) const override;

 private:
  boost::asio::awaitable<Answer> route(const http::Request& request) const;

  std::vector<Route> routes_;
  RouteHandler api_fallback_;
  RouteHandler fallback_;
  ConsoleState state_;
  mutable protocol::ActivityTracker tracker_;  // touch() is an atomic store: safe from any thread
  bool check_host_;
};

// The console's route table over this store, with its catch-all and the fallback that serves
// `files` (the program's embedded UI unless a test brings its own).
[[nodiscard]] std::shared_ptr<const Router> build_router(store::StoreReader reader, protocol::ActivityTracker tracker,
                                                         http::BlockingExecutor pool, bool check_host,
                                                         std::span<const EmbeddedFile> files = console_files());

}  // namespace qb::console
