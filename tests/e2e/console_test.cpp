// The console of the real binary: every route over traces sent through the SDK protocol, and the
// server under hostile connections and requests.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_client.hpp"
#include "e2e/process.hpp"
#include "e2e/running_agent.hpp"
#include "e2e/store_query.hpp"

namespace qb::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the agent binary with its console on a loopback port and compares HTTP answers with
// expected statuses and body prefixes. Traces go in through send_frames; they reach the store file
// some time later, so both tests poll that file with eventually before asking the console
// anything. The first test walks a table of routes and ends it by emptying the store, the second
// sends malformed and oversized requests while 1,100 other sockets are held open. Both finish by
// storing one more trace, which shows that ingest still works.
std::string trace_id(int n) {
  std::string id = "01J0000000000000000000CS00";
  // The last two characters become decimal digits, so n must lie in 0 to 99: 37 gives an id ending
  // in CS37, while 100 would put a colon in the tens place.
  id[24] = static_cast<char>('0' + n / 10);
  id[25] = static_cast<char>('0' + n % 10);
  return id;
}

// Gives one JSON object; callers add the brackets and commas of the array that makes up a frame.
// Start times grow by 1,000 per n, so trace 2 starts at 1700000000002000, after trace 1.
std::string request_trace(int n) {
  return R"({"id":")" + trace_id(n) + R"(","kind":"http","name":"GET /orders","start":)" +
         std::to_string(1'700'000'000'000'000 + n * 1000) +
         R"(,"duration":1200,"attrs":{"http.method":"GET","http.route":"/orders","http.status_code":200}})";
}

// The answer of the console's pages: the page itself once a UI was built, else the notice.
constexpr int kPageStatus = QB_UI_HAS_PAGE ? 200 : 404;

// The target goes in unescaped, so callers percent-encode what they need to. Connection: close
// matters because http_exchange reads until the server closes.
std::string raw_get(const std::string& console, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + console + "\r\nConnection: close\r\n\r\n";
}

// A file that cannot be opened yields an empty string rather than an error; the first test would
// notice it only when its six traces fail to arrive.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Console, ServesEveryRouteOverTracesSentThroughTheSdk) {
  // Declared before the agent so that it is destroyed after it: the directory has to outlive the
  // process working in it.
  const TempDir tmp;
  // Port 0 lets the kernel pick a free port, so the address must be asked of console() afterwards.
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0"});
  const std::string console = agent.console();
  // Six traces of two services (the console's own test store), with links, calls, logs and a mail.
  send_frames(agent.address(), {file_text(QB_CONSOLE_STORE)});
  // Every later expectation depends on the complete set, so a timeout here ends the test.
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 6; }));

  const std::string checkout = "01HZX3K9Q7M2N4P5R6S8T0V001";
  struct Case {
    std::string method, target;
    int status;
    std::string body_start;
  };
  // Order matters. The reads need the six traces, so the deletes come last: the first reports 6,
  // the second 0, and the closing list is empty. Bodies are compared by prefix only.
  const Case cases[] = {
      {"GET", "/api/traces", 200, R"({"next":null,"traces":[{)"},
      {"GET", "/api/traces/" + checkout, 200, "{\n    \"id\": \"" + checkout + "\","},  // as received
      {"GET", "/api/traces/" + checkout + "/related", 200, R"({"called_by":null,"calls":[{)"},
      {"GET", "/api/snapshot/" + checkout + "?values=1", 200, R"({"agent":"0.1.1","created":)"},
      {"GET", "/api/counts?service=billing", 200, R"({"errors":1,"issues":0,"sections":{"graphql":0,"http":1,)"},
      {"GET", "/api/search", 200, "{"},
      {"GET", "/api/logs?limit=1", 200, R"({"logs":[{)"},
      {"GET", "/api/calls?system=sql", 200, R"({"calls":[{)"},
      {"GET", "/api/calls/summary", 200, R"({"calls":4,)"},
      {"GET", "/api/mails", 200, R"({"mails":[{"html":false,)"},
      {"GET", "/api/values", 200, R"({"db":["default"],)"},
      {"GET", "/api/issues", 200, R"({"issues":[{)"},
      {"GET", "/api/issues/detail?fingerprint=none", 404, R"({"error":"not found"})"},
      {"GET", "/api/services", 200, R"({"apps":[{)"},
      {"GET", "/api/endpoints", 200, R"({"endpoints":[{)"},
      {"GET", "/api/endpoints/detail?method=POST&route=/charges", 200, R"({"histogram":)"},
      {"GET", "/api/tasks", 200, R"({"tasks":[{)"},
      {"GET", "/api/websockets", 200, R"({"websockets":[]})"},
      {"GET", "/api/graphql", 200, R"({"graphql":[{)"},
      {"GET", "/api/graphql/detail?operation=GetUser", 200, R"({"document":)"},
      {"GET", "/api/jobs", 200, R"({"jobs":[{)"},
      {"GET", "/api/rpc", 200, R"({"rpc":[{)"},
      {"GET", "/api/traces/summary?q=service:billing", 200, R"({"histogram":)"},
      {"GET", "/api/traces/overview?group=endpoint", 200, R"({"failing":[{)"},
      {"GET", "/api/users/me", 404, R"({"error":"not found"})"},
      {"POST", "/api/users/switch", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/store", 405, ""},
      {"GET", "/", kPageStatus, QB_UI_HAS_PAGE ? "<" : "UI is not installed: run scripts/ui and rebuild"},
      {"DELETE", "/api/store", 200, R"({"deleted":6})"},
      {"DELETE", "/api/store", 200, R"({"deleted":0})"},
      {"GET", "/api/traces", 200, R"({"next":null,"traces":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = http_request(console, c.method, c.target);
    // Without an answer there is no status to read, so ASSERT ends the test; a wrong status or
    // body is only recorded and the remaining routes still run.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->body.starts_with(c.body_start)) << answer->body.substr(0, 300);
  }
  // The store file stays the agent's: new traces are stored after clearing.
  send_frames(agent.address(), {"[" + request_trace(1) + "]"});
  EXPECT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 1; }));
}

TEST(Console, KeepsServingUnderHostileConnectionsAndRequests) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0"});
  const std::string console = agent.console();
  send_frames(agent.address(), {"[" + request_trace(1) + "," + request_trace(2) + "]"});
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 2; }));

  // 1,000 connections that say nothing, and 100 that trickle a request head that never ends.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    auto fd = connect_tcp(console);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    // Kept so that the connections stay open through all the cases below; they are closed at the
    // end of the test.
    idle.push_back(*fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    auto fd = connect_tcp(console);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    slow.push_back(*fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = raw_get(console, "/api/traces") + "X-Slow: ";
    for (std::size_t i = 0; !stop; ++i) {
      // One byte per socket and round; once i passes the end of the text, the last byte is
      // repeated. MSG_NOSIGNAL turns a send to a connection the server has closed into an error,
      // which is ignored, instead of a SIGPIPE that would kill the test.
      for (const int fd : slow) ::send(fd, head.data() + std::min(i, head.size() - 1), 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
  });

  // Each id is 26 characters plus a comma: 37,000 x 27 = 999,000 bytes here and 100,000 x 27 =
  // 2,700,000 below. Taking i % 100 keeps trace_id in its two-digit range and includes ids 1 and
  // 2, the stored traces, so the accepted query has rows to return.
  std::string many_ids;
  for (int i = 0; i < 37'000; ++i) many_ids += trace_id(i % 100) + ",";  // just under 1 MB
  std::string too_many_ids;
  for (int i = 0; i < 100'000; ++i) too_many_ids += trace_id(i % 100) + ",";  // 2.7 MB

  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection is closed without an answer
    std::string body_start;
  };
  // The file path cases expect what "/" answers; the contents of a system file would match neither
  // text.
  const std::string not_installed = QB_UI_HAS_PAGE ? "<" : "UI is not installed: run scripts/ui and rebuild";
  // FF and FE never occur in UTF-8, and C3 needs a continuation byte, which 28 is not. Such bytes
  // are expected to match nothing in a query but to be refused in a path segment.
  const Case cases[] = {
      {"a body over the limit", "POST /api/traces HTTP/1.1\r\nHost: " + console +
                                    "\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'x'),
       413, "request body too large"},
      {"a malformed request line", "GARBAGE\r\n\r\n", 0, ""},
      {"a request line without a version", "GET /api/traces\r\nHost: " + console + "\r\n\r\n", 0, ""},
      {"a 1 MB query string", raw_get(console, "/api/traces?ids=" + many_ids), 200, R"({"next":null,"traces":[{)"},
      {"100,000 ids", raw_get(console, "/api/traces?ids=" + too_many_ids), 431, "request head too large"},
      {"a 2 MB header", "GET /api/traces HTTP/1.1\r\nHost: " + console + "\r\nX-Big: " + std::string(2'000'000, 'b') +
                            "\r\n\r\n",
       431, "request head too large"},
      {"q that is not UTF-8", raw_get(console, "/api/traces?q=%FF%FE%C3"), 200, R"({"next":null,"traces":[]})"},
      {"a path segment that is not UTF-8", raw_get(console, "/api/traces/%C3%28"), 400, "bad request"},
      {"dots in an id", raw_get(console, "/api/traces/..%2F..%2Fetc"), 404, R"({"error":"not found"})"},
      {"dots in a file's path", raw_get(console, "/../../etc/passwd"), kPageStatus, not_installed},
      {"encoded slashes in a file's path", raw_get(console, "/assets%2F..%2F..%2Fetc%2Fpasswd"), kPageStatus,
       not_installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // http_exchange sends the bytes untouched; http_request would wrap them in a well-formed
    // request.
    const auto answer = http_exchange(console, c.request);
    // A connection closed without a byte comes back from http_exchange as an error, so here the
    // missing value is the pass.
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value()) << answer->status;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->body.starts_with(c.body_start)) << answer->body.substr(0, 200);
  }

  // Still serving others, and still ingesting.
  const auto list = http_request(console, "GET", "/api/traces");
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->status, 200);
  send_frames(agent.address(), {"[" + request_trace(3) + "]"});
  EXPECT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 3; }));

  // The thread must have ended before its sockets are closed, or it could send on a descriptor
  // number already reused for something else.
  stop = true;
  trickle.join();
  for (const int fd : idle) ::close(fd);
  for (const int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace qb::e2e
