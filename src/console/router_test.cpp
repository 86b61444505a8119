/*
 * Checks the router's decisions with stub handlers in place of the real routes. Each stub answers
 * with its own name and the segment and query it was given, so a test reads from the response body
 * which handler ran and with what. RouterTest builds a small table with the host check off,
 * LoopbackRouterTest the same table with it on, and both push requests through send(), which waits
 * for the finished response. The last test calls match_route directly.
 */
#include "console/route_match.hpp"
#include "console/router.hpp"
#include "console/testing/answer_now.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>

namespace qb::console {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Handlers that say who ran and with what, so that a test sees the routing decision.
asio::awaitable<Answer> named(std::string name, const RouteRequest& request) {
  // The id and q parts appear only when present, so a bare name in the body also shows that no
  // segment and no q arrived.
  std::string body = name;
  if (!request.segment.empty()) body += " id=" + request.segment;
  if (const auto q = query_value(request.query, "q")) body += " q=" + std::string(*q);
  co_return Answer{200, "text/plain", std::move(body), {}};
}
asio::awaitable<Answer> list(RouteRequest r) { co_return co_await named("list", r); }
asio::awaitable<Answer> one(RouteRequest r) { co_return co_await named("one", r); }
asio::awaitable<Answer> related(RouteRequest r) { co_return co_await named("related", r); }
asio::awaitable<Answer> summary(RouteRequest r) { co_return co_await named("summary", r); }
asio::awaitable<Answer> clear(RouteRequest r) { co_return co_await named("clear", r); }
// Adds the method to its name, since the catch-all takes every method and a test must see which
// one came through.
asio::awaitable<Answer> api_rest(RouteRequest r) {
  co_return co_await named(std::string("api-rest ") + std::string(bhttp::to_string(r.method)), r);
}
asio::awaitable<Answer> files(RouteRequest r) { co_return co_await named("files", r); }

class RouterTest : public ::testing::Test {
 protected:
  // The "{id}" route is registered before "/api/traces/summary", so a router that simply took the
  // first match would send the summary to `one` and fail the tests. The state holds a null reader,
  // which is enough because the stubs never touch the store.
  explicit RouterTest(bool check_host = false)
      : pool_(1),
        router_({{"/api/traces", RouteMethods::kGet, &list},
                  {"/api/traces/{id}", RouteMethods::kGet, &one},
                  {"/api/traces/{id}/related", RouteMethods::kGet, &related},
                  {"/api/traces/summary", RouteMethods::kGet, &summary},
                  {"/api/store", RouteMethods::kDelete, &clear}},
                 &api_rest, &files, ConsoleState{nullptr, pool_.get_executor()}, tracker_, check_host) {}

  // Sends one request and returns the complete response. The default host is a loopback address,
  // so it passes with the host check on or off; nullopt leaves a header out altogether.
  http::Response send(bhttp::verb method, std::string target, std::optional<std::string> origin = std::nullopt,
                      std::optional<std::string> host = "127.0.0.1:8765") {
    // Beast writes HTTP/1.1 as the number 11.
    http::Request request{method, target, 11};
    if (host) request.set(bhttp::field::host, *host);
    if (origin) request.set(bhttp::field::origin, *origin);
    return test::answer_now(router_, std::move(request));
  }

  // Members are built in the order they are declared, so the pool and the tracker must stay above
  // the router, whose construction uses both.
  asio::thread_pool pool_;
  protocol::ActivityTracker tracker_;
  Router router_;
};

// Runs each target through GET and compares the whole body, which catches a wrong handler as well
// as a wrongly decoded segment or query.
TEST_F(RouterTest, PathsReachTheirHandlersLiteralsBeforeSegments) {
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/api/traces", "list"},
      {"/api/traces?q=a+b", "list q=a b"},
      {"/api/traces/summary", "summary"},
      {"/api/traces/01HZX3K9Q7M2N4P5R6S8T0V1W2", "one id=01HZX3K9Q7M2N4P5R6S8T0V1W2"},
      {"/api/traces/a%2Fb", "one id=a/b"},  // matched undecoded, handed on decoded
      {"/api/traces/X/related", "related id=X"},
      {"/api/traces/", "api-rest GET"},     // an empty segment is no id
      {"/api/traces/a/b", "api-rest GET"},
      {"/api/nothing/here?q=1", "api-rest GET q=1"},
      {"/api/", "files"},                   // the catch-all needs a character below /api/
      {"/api", "files"},
      {"/", "files"},
      {"/t/01HZX3K9Q7M2N4P5R6S8T0V1W2", "files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response res = send(bhttp::verb::get, c.target);
    EXPECT_EQ(res.result_int(), 200U);
    EXPECT_EQ(res.body(), c.body);
  }
}

// Covers both sides of the method check: known paths refuse with 405, while the catch-all and the
// fallback accept PUT and POST.
TEST_F(RouterTest, MethodsARouteDoesNotTakeGet405WithAllow) {
  struct Case {
    bhttp::verb method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {bhttp::verb::post, "/api/traces", "GET,HEAD"},
      {bhttp::verb::options, "/api/traces", "GET,HEAD"},
      {bhttp::verb::delete_, "/api/traces/X", "GET,HEAD"},
      {bhttp::verb::get, "/api/store", "DELETE"},
      {bhttp::verb::post, "/api/store", "DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A local origin is sent each time so that the last check of the loop has something to react
    // to: GET on "/api/store" gets the header in spite of its 405, the other four cases do not.
    const http::Response res = send(c.method, c.target, "http://localhost:5173");
    EXPECT_EQ(res.result_int(), 405U);
    EXPECT_EQ(res[bhttp::field::allow], c.allow);
    EXPECT_EQ(res.body(), "");
    // The local-origin layer looks at the method, not at the answer.
    EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), c.method == bhttp::verb::get ? 1U : 0U);
  }
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store").body(), "clear");
  EXPECT_EQ(send(bhttp::verb::put, "/api/nothing").body(), "api-rest PUT");
  EXPECT_EQ(send(bhttp::verb::post, "/index.html").body(), "files");
}

// The stub answers "list" as it would for GET; the empty body next to a length of 4 shows that the
// handler ran and the text was dropped later.
TEST_F(RouterTest, HeadRunsTheGetHandlerAndLeavesTheBodyOut) {
  const http::Response res = send(bhttp::verb::head, "/api/traces");
  EXPECT_EQ(res.result_int(), 200U);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[bhttp::field::content_length], "4");  // the length of "list"
}

TEST_F(RouterTest, LocalOriginsOfGetRequestsAreEchoed) {
  const http::Response local = send(bhttp::verb::get, "/api/traces", "http://app.localhost:8000");
  EXPECT_EQ(local[bhttp::field::access_control_allow_origin], "http://app.localhost:8000");
  EXPECT_EQ(local[bhttp::field::vary], "Origin");
  // Console files too, and answers that are errors.
  EXPECT_EQ(send(bhttp::verb::get, "/widget.js", "http://localhost:3000")[bhttp::field::access_control_allow_origin],
            "http://localhost:3000");
  // Counts the header instead of reading it, because reading an absent field gives an empty string
  // and would not tell absent from empty.
  EXPECT_EQ(send(bhttp::verb::get, "/api/traces", "http://evil.example").count(bhttp::field::access_control_allow_origin),
            0U);
}

// The cases are a served route, a refused method, the catch-all and the fallback, one for each way
// through routing.
TEST_F(RouterTest, EveryRequestTouchesTheTracker) {
  struct Case {
    bhttp::verb method;
    const char* target;
  };
  const Case cases[] = {{bhttp::verb::get, "/api/traces"},
                        {bhttp::verb::post, "/api/traces"},
                        {bhttp::verb::get, "/api/none"},
                        {bhttp::verb::get, "/x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Puts the last use back to the clock's epoch through the fixture's own tracker. The router
    // was given its tracker by value, so the test relies on both sharing one last-use time.
    tracker_.touch(protocol::ActivityTracker::Clock::time_point{});
    // Guards the setup: if the tracker were not idle by now, the check after the request would
    // pass without any touch.
    ASSERT_GT(tracker_.idle_seconds(), 1000);
    send(c.method, c.target);
    // Allows one second, so that a second boundary between touch and check does not fail the test.
    EXPECT_LE(tracker_.idle_seconds(), 1);
  }
}

// "%FF" has no slash and therefore matches "{id}", but it decodes to the single byte 0xFF, which
// never occurs in UTF-8. The refusal thus comes after the match and before `one` could answer 200.
TEST_F(RouterTest, UndecodableSegmentsAreRefusedBeforeTheHandler) {
  const http::Response res = send(bhttp::verb::get, "/api/traces/%FF");
  EXPECT_EQ(res.result_int(), 400U);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
}

// Same table and stubs, with the host check turned on.
class LoopbackRouterTest : public RouterTest {
 protected:
  LoopbackRouterTest() : RouterTest(true) {}
};

TEST_F(LoopbackRouterTest, RequestsForOtherHostNamesAreRefused) {
  // A rebinding page names its own host; the console on a loopback address refuses it.
  const http::Response rebound = send(bhttp::verb::get, "/api/traces", std::nullopt, "attacker.example:8765");
  EXPECT_EQ(rebound.result_int(), 403U);
  EXPECT_EQ(rebound[bhttp::field::content_type], "text/plain; charset=utf-8");
  // The DELETE stub would have answered 200, so the 403 shows that the check comes before a
  // handler that changes data.
  EXPECT_EQ(send(bhttp::verb::delete_, "/api/store", std::nullopt, "attacker.example").result_int(), 403U);
  EXPECT_EQ(send(bhttp::verb::get, "/api/traces", std::nullopt, "localhost:8765").body(), "list");
  EXPECT_EQ(send(bhttp::verb::get, "/api/traces", std::nullopt, "127.0.0.1:8765").body(), "list");
}

// The host here is no loopback name and would get 403 in LoopbackRouterTest; with the check off it
// reaches the handler.
TEST_F(RouterTest, AConsoleOnAnotherAddressChecksNoHost) {
  EXPECT_EQ(send(bhttp::verb::get, "/api/traces", std::nullopt, "my-laptop.lan:8765").body(), "list");
}

TEST(MatchRoute, SegmentsAreWholeAndNonEmpty) {
  // An empty view is a match without a segment, while nullopt is no match, so the two must not be
  // mixed up here.
  EXPECT_EQ(match_route("/api/traces", "/api/traces"), std::string_view{});
  EXPECT_EQ(match_route("/api/traces", "/api/traces/"), std::nullopt);
  EXPECT_EQ(match_route("/api/traces/{id}/related", "/api/traces/A/related"), "A");
  // This path has exactly the 20 characters of head and tail together, so the size bound turns it
  // down.
  EXPECT_EQ(match_route("/api/traces/{id}/related", "/api/traces//related"), std::nullopt);
  EXPECT_EQ(match_route("/api/traces/{id}", "/api/tracesX"), std::nullopt);
}

}  // namespace
}  // namespace qb::console
