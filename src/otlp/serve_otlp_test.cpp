/*
 * Checks the endpoint's answers without a network: a table of method and target pairs is run
 * through the handler directly, and the status, the empty body, the Allow header and the activity
 * mark are compared.
 */
#include "otlp/serve_otlp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qb::otlp {
namespace {

namespace bhttp = boost::beast::http;

class NoSink final : public protocol::TraceSink {
 public:
  void push(protocol::Batch) override {}
};

// Runs one request to its end on a private io_context, in the calling thread. The 11 is Beast's
// number for HTTP/1.1, and prepare_payload sets the length header from the body, so it must follow
// the body's assignment.
http::Response ask(const http::Handler& handler, bhttp::verb method, std::string target, std::string body = {}) {
  http::Request request{method, target, 11};
  request.body() = std::move(body);
  request.prepare_payload();
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, handler.answer(std::move(request)), boost::asio::use_future);
  // The coroutine makes progress only inside run(), so calling get() first would block forever. An
  // exception thrown by the handler comes out of get() and fails the test.
  io.run();
  return answer.get();
}

TEST(ServeOtlp, AcceptsTracePostsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    bhttp::verb method;
    std::string target;
    bhttp::status want;
  };
  const Case cases[] = {
      {"a trace export is accepted", bhttp::verb::post, "/v1/traces", bhttp::status::ok},
      {"a query string does not change the path", bhttp::verb::post, "/v1/traces?x=1", bhttp::status::ok},
      {"another method on the path", bhttp::verb::get, "/v1/traces", bhttp::status::method_not_allowed},
      {"logs are not taken", bhttp::verb::post, "/v1/logs", bhttp::status::not_found},
      {"a path with a trailing slash is another path", bhttp::verb::post, "/v1/traces/", bhttp::status::not_found},
      {"the root", bhttp::verb::get, "/", bhttp::status::not_found},
  };
  auto sink = std::make_shared<NoSink>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that an earlier request cannot satisfy the activity check below. The
    // handler gets a copy, so that check also needs copies of a tracker to share their state.
    protocol::ActivityTracker tracker;
    const auto handler = serve_otlp(sink, tracker);
    const http::Response res = ask(*handler, c.method, c.target, R"({"resourceSpans":[]})");
    EXPECT_EQ(res.result(), c.want);
    EXPECT_EQ(res.body(), "");
    EXPECT_NE(tracker.last_activity(), 0u) << "every request counts as use of the agent";
    if (c.want == bhttp::status::method_not_allowed) {
      EXPECT_EQ(res[bhttp::field::allow], "POST");
    }
  }
}

}  // namespace
}  // namespace qb::otlp
