#include "http/server.hpp"
#include "http/blocking_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/detail/byte_budget.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qb::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class EchoHandler : public Handler {
 public:
  asio::awaitable<Response> answer(Request request) const override {
    co_return make_response(request, bhttp::status::ok,
                            std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                                std::to_string(request.body().size()));
  }
};

// The server on a loopback port, run by several I/O threads as in the agent, so that a connection's
// handlers may run on any of them.
class TestServer {
 public:
  explicit TestServer(ServerLimits limits, std::shared_ptr<const Handler> handler = std::make_shared<EchoHandler>(),
                      int threads = 4) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, serve(std::move(acceptor), std::move(handler), limits), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }

  // Sends each request on one connection and returns "status body" per answer.
  std::vector<std::string> exchange(std::vector<Request> requests) const {
    asio::io_context client_io;
    boost::beast::tcp_stream stream(client_io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    boost::beast::flat_buffer buffer;
    std::vector<std::string> out;
    for (auto& req : requests) {
      req.prepare_payload();
      bhttp::write(stream, req);
      Response res;
      boost::system::error_code ec;
      bhttp::read(stream, buffer, res, ec);
      if (ec) break;
      out.push_back(std::to_string(res.result_int()) + " " + std::string(res.body().view()));
    }
    return out;
  }

 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

ServerLimits small_limits() {
  ServerLimits limits;
  limits.body_limit = 16;
  limits.head_limit = 4096;
  return limits;
}

class ServerTest : public ::testing::Test {
 protected:
  std::vector<std::string> exchange(std::vector<Request> requests) { return server_.exchange(std::move(requests)); }
  TestServer server_{small_limits(), std::make_shared<EchoHandler>(), 1};
};

Request request(bhttp::verb verb, std::string target, std::string body = {}) {
  Request req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = std::move(body);
  return req;
}

TEST_F(ServerTest, AnswersSeveralRequestsOnOneKeptAliveConnection) {
  auto answers = exchange({request(bhttp::verb::get, "/a"), request(bhttp::verb::post, "/v1/traces", "abc")});
  EXPECT_EQ(answers, (std::vector<std::string>{"200 GET /a 0", "200 POST /v1/traces 3"}));
}

TEST_F(ServerTest, RefusesABodyOverTheLimitWith413) {
  auto answers = exchange({request(bhttp::verb::post, "/v1/traces", std::string(4'000'000, 'x'))});
  EXPECT_EQ(answers, (std::vector<std::string>{"413 request body too large"}));
  // The server goes on: a new connection is served.
  EXPECT_EQ(exchange({request(bhttp::verb::get, "/b")}), (std::vector<std::string>{"200 GET /b 0"}));
}

TEST_F(ServerTest, RefusesAHeadOverTheLimitWith431) {
  // A long request line (a list of ids in the query) is a head like any other.
  const std::string fits = "/ids?" + std::string(3000, 'A');
  EXPECT_EQ(exchange({request(bhttp::verb::get, fits)}),
            (std::vector<std::string>{"200 GET " + fits + " 0"}));
  // Refused after the first 4 KiB; the rest is still read and dropped, so that a client that sends
  // all of its request before reading hears the answer instead of a reset.
  EXPECT_EQ(exchange({request(bhttp::verb::get, "/ids?" + std::string(2'000'000, 'A'))}),
            (std::vector<std::string>{"431 request head too large"}));
  Request many_fields = request(bhttp::verb::get, "/c");
  for (int i = 0; i < 100; ++i) many_fields.insert("x-filler-" + std::to_string(i), std::string(50, 'f'));
  EXPECT_EQ(exchange({std::move(many_fields)}), (std::vector<std::string>{"431 request head too large"}));
  EXPECT_EQ(exchange({request(bhttp::verb::get, "/d")}), (std::vector<std::string>{"200 GET /d 0"}));
}

// A blocking loopback socket of a client that misbehaves: it sends what it likes and is read with
// a time-out, so that a server that never answers or never closes fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The bytes up to the end of one answer's head (enough for our small answers), or "" when none
  // came within `wait`.
  std::string read_answer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Waits up to `wait` until one of `clients` has bytes to read (an answer, or the close after it);
  // false when none has.
  static bool wait_for_one(const std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const auto& client : clients) fds.push_back({client->fd_, POLLIN, 0});
    return ::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0;
  }
  // Whether the server closes (or resets) the connection within the receive time-out; what it
  // sends before that is dropped.
  bool closed_by_server() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

constexpr std::string_view kGet = "GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A normal client on a new connection: the echo answer, or "" when none came.
std::string normal_answer(const TestServer& server) {
  const auto answers = server.exchange({request(bhttp::verb::get, "/normal")});
  return answers.empty() ? "" : answers.front();
}

// A head within the limit may still hold one field too long for the parser's field table (a name
// or value of 64 KiB or more), in the head or in a chunked body's trailer. It is a head too large
// like any other: answered 431, and the server goes on.
TEST(ServerHeadLimit, AnswersAFieldTooLongForTheFieldTableWith431) {
  const std::string huge(70'000, 'v');
  const std::string pad(40'000, 'p');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a long value", "GET /v HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + huge + "\r\n\r\n"},
      {"a long name", "GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\nX-" + huge + ": 1\r\n\r\n"},
      // The long head before it leaves room in the read buffer for a trailer of that size.
      {"a long trailer", "POST /t HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad-1: " + pad + "\r\nX-Pad-2: " + pad +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " + huge + "\r\n\r\n"},
  };
  ServerLimits limits;  // the agent's own head and body limits
  TestServer server(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    const std::string answer = client.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer;
    EXPECT_EQ(normal_answer(server), "200 GET /normal 0");
  }
}

// Many connections reach the idle time-out together while other clients are served. The time-out
// closes a socket from its timer's handler; without one strand per connection that handler ran
// beside the connection's next operation on another I/O thread and the process died (SIGSEGV).
TEST(ServerTimeOut, ClosesHundredsOfSilentConnectionsAndGoesOnServing) {
  struct Case {
    const char* name;
    bool answered_first;  // a kept-alive connection after one GET; otherwise a head that never ends
  };
  const Case cases[] = {{"idle kept-alive connections", true}, {"slowloris heads", false}};
  constexpr int kConnections = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = small_limits();
    limits.idle_timeout = std::chrono::milliseconds(500);
    TestServer server(limits);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < kConnections; ++i) {
      silent.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(silent.back()->connected());
      if (c.answered_first) {
        ASSERT_TRUE(silent.back()->send(kGet));
        ASSERT_TRUE(silent.back()->read_answer().starts_with("HTTP/1.1 200")) << i;
      }
    }
    // Past the time-out: the slowloris clients trickle their heads a few bytes at a time (each
    // byte restarts no clock), while normal clients come and go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const std::string head = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t sent = 0;
    int normal = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (!c.answered_first) {
        for (auto& client : silent) (void)client->send(sent < head.size() ? head.substr(sent, 3) : "aaa");
        sent += 3;
      }
      EXPECT_EQ(normal_answer(server), "200 GET /normal 0");
      ++normal;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(normal, 5);
    for (auto& client : silent) EXPECT_TRUE(client->closed_by_server());
    EXPECT_EQ(normal_answer(server), "200 GET /normal 0");
  }
}

// How long a normal client waits for its answer; "" when none came.
// How soon a normal client must be answered while others abuse the server. A client locked out
// waits for the 60 s idle time-out, so the bound tells the two apart with room for a loaded,
// sanitized test run; the answers themselves take milliseconds.
constexpr auto kServedPromptly = std::chrono::seconds(5);

std::pair<std::string, std::chrono::milliseconds> timed_normal_answer(const TestServer& server) {
  const auto started = std::chrono::steady_clock::now();
  std::string answer = normal_answer(server);
  return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

// At the connection cap, a new client is still served at once: the newest connection that waits for
// its client makes room, and the older ones stay.
TEST(ServerConnectionCap, ANewClientIsServedWhileTheCapIsHeldByIdleOrSlowConnections) {
  struct Case {
    const char* name;
    bool slowloris;  // otherwise kept alive after one answer
  };
  const Case cases[] = {{"idle kept-alive connections", false}, {"slowloris heads", true}};
  constexpr int kCap = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = small_limits();
    limits.max_connections = kCap;
    TestServer server(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<RawClient>(server.port()));
      if (c.slowloris) {
        ASSERT_TRUE(held.back()->send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      } else {
        ASSERT_TRUE(held.back()->send(kGet));
        ASSERT_TRUE(held.back()->read_answer().starts_with("HTTP/1.1 200"));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every head is being read
    for (int i = 0; i < 20; ++i) {
      const auto [answer, waited] = timed_normal_answer(server);
      EXPECT_EQ(answer, "200 GET /normal 0");
      EXPECT_LT(waited, kServedPromptly);
    }
    EXPECT_TRUE(held.back()->closed_by_server()) << "the newest held connection made room";
    // The oldest is still served.
    ASSERT_TRUE(held.front()->send(c.slowloris ? "\r\n" : kGet));
    EXPECT_TRUE(held.front()->read_answer().starts_with("HTTP/1.1 200"));
  }
}

// Every connection that is being answered keeps its place: one more is refused, not one of them.
class SlowHandler : public Handler {
 public:
  asio::awaitable<Response> answer(Request request) const override {
    started_.fetch_add(1);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await pause.async_wait(asio::use_awaitable);
    co_return make_response(request, bhttp::status::ok, "slow");
  }
  int started() const { return started_.load(); }

 private:
  mutable std::atomic<int> started_{0};
};

TEST(ServerConnectionCap, RefusesANewConnectionWhenEveryOneIsBeingAnswered) {
  ServerLimits limits = small_limits();
  limits.max_connections = 2;
  const auto handler = std::make_shared<SlowHandler>();
  TestServer server(limits, handler);
  RawClient first(server.port()), second(server.port());
  ASSERT_TRUE(first.send(kGet));
  ASSERT_TRUE(second.send(kGet));
  // Both are being answered (however slowly a sanitized build reads them) before the third comes.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       handler->started() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(handler->started(), 2);
  RawClient third(server.port());
  (void)third.send(kGet);
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_TRUE(first.read_answer().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(second.read_answer().starts_with("HTTP/1.1 200"));
}

// Long unfinished heads share one budget: past it a head is refused with 503 and its connection
// closed, while normal clients (whose heads cost nothing of it) are served; the bytes come back when
// the heads end.
TEST(ServerHeadBudget, RefusesHeadsPastTheBudgetAndServesNormalClients) {
  ServerLimits limits;
  limits.head_limit = 1024 * 1024;
  limits.head_budget = 512 * 1024;  // one 300 KiB head takes 448 KiB of it (its buffer doubles past 64 KiB)
  TestServer server(limits);
  // Long in its request line: a single header field must stay under 64 KiB.
  const std::string long_head = "GET /long?" + std::string(300 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  constexpr int kLong = 4;
  std::vector<std::unique_ptr<RawClient>> longs;
  for (int i = 0; i < kLong; ++i) {
    longs.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(longs.back()->send(long_head));
    const auto [answer, waited] = timed_normal_answer(server);
    EXPECT_EQ(answer, "200 GET /normal 0");
    EXPECT_LT(waited, kServedPromptly);
  }
  // Nothing gives bytes back while every head is unfinished: at most one of them fits, and the
  // others are answered 503 without having ended their heads.
  int refused = 0;
  std::vector<RawClient*> holding;
  for (auto& client : longs) {
    const std::string answer = client->read_answer(std::chrono::milliseconds(500));
    if (answer.empty()) {
      holding.push_back(client.get());
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    ++refused;
  }
  for (RawClient* client : holding) {  // the head that fitted is answered once it ends
    (void)client->send("\r\n");
    const std::string answer = client->read_answer();
    if (answer.starts_with("HTTP/1.1 503")) {
      ++refused;  // refused a little later than the others
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
  }
  EXPECT_GE(refused, kLong - 1) << "the budget holds one such head at a time";
  longs.clear();
  // Every byte came back: a head that needs most of the budget is read again, several times.
  for (int i = 0; i < 3; ++i) {
    RawClient again(server.port());
    ASSERT_TRUE(again.send(long_head + "\r\n"));
    EXPECT_TRUE(again.read_answer().starts_with("HTTP/1.1 200")) << i;
  }
}

// Large bodies share one budget too, charged as their bytes arrive: past it a body is refused with
// 503 and its connection closed, while other clients are served; a length announced but not sent
// costs nothing, and the bytes come back once the bodies have been answered.
TEST(ServerBodyBudget, RefusesBodiesPastTheBudgetAndServesOtherClients) {
  ServerLimits limits;
  limits.body_limit = 24 * 1024 * 1024;  // past the 16 MiB that a refused client may always send on
  limits.body_budget = 1024 * 1024;
  TestServer server(limits);
  const auto head = [](std::size_t length) {
    return "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kBody = 900 * 1024;
  const std::string body(kBody, 'b');
  const std::string answered = "200 POST /body " + std::to_string(kBody);

  // Announced, begun, and no more sent: charged by what they announce (the parser makes room for
  // all of it at the first byte), these would hold the budget.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(silent.back()->send(head(kBody) + "b"));
  }
  {
    RawClient whole(server.port());
    ASSERT_TRUE(whole.send(head(kBody) + body));
    const std::string answer = whole.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }

  // Two bodies that cannot both fit, each sent but for its last bytes.
  constexpr int kLarge = 2;
  std::vector<std::unique_ptr<RawClient>> large;
  for (int i = 0; i < kLarge; ++i) {
    large.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(large.back()->send(head(kBody) + body.substr(0, kBody - 10)));
  }
  const auto [normal, waited] = timed_normal_answer(server);
  EXPECT_EQ(normal, "200 GET /normal 0");
  EXPECT_LT(waited, kServedPromptly);
  // The bytes sent may still wait in the kernel's buffers: only once the server has read them
  // both does one body pass the budget, and its 503 comes before the body ends. Finishing a body
  // earlier would give its share back before the other was charged.
  EXPECT_TRUE(RawClient::wait_for_one(large, std::chrono::seconds(30))) << "no body refused before it ended";
  int refused = 0;
  for (auto& client : large) {
    (void)client->send(body.substr(0, 10));
    const std::string answer = client->read_answer();
    if (answer.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
      ++refused;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
  }
  EXPECT_GE(refused, 1) << "the budget holds one such body at a time";
  large.clear();
  // Every byte came back: the refused are taken when they come again, one after the other.
  for (int i = 0; i < refused + 1; ++i) {
    EXPECT_EQ(server.exchange({request(bhttp::verb::post, "/body", body)}), (std::vector<std::string>{answered})) << i;
  }

  // A client that sends all of a body larger than the budget before reading, refused early in it,
  // still hears the 503 (the rest is read and dropped) instead of a reset.
  RawClient eager(server.port());
  const std::size_t kEager = limits.body_limit;
  EXPECT_TRUE(eager.send(head(kEager) + std::string(kEager, 'e')));
  const std::string answer = eager.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
}

// Answers whether the handler runs on a strand, before and after a job on the blocking pool.
class StrandCheckingHandler : public Handler {
 public:
  explicit StrandCheckingHandler(BlockingExecutor pool) : pool_(pool) {}
  asio::awaitable<Response> answer(Request request) const override {
    const auto on_strand = [](const asio::any_io_executor& ex) {
      // Whichever executor the strand wraps (the io_context's, when the server runs on one).
      if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->running_in_this_thread();
      const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
      return strand != nullptr && strand->running_in_this_thread();
    };
    const auto ex = co_await asio::this_coro::executor;
    const bool before = on_strand(ex);
    auto job = co_await run_blocking(pool_, [] { return 1; });
    const bool after = on_strand(ex);
    const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
    co_return make_response(request, bhttp::status::ok,
                            text(before) + " " + text(after) + " " + std::to_string(job.value_or(0)));
  }

 private:
  BlockingExecutor pool_;
};

// The handler, and the connection after a job on the blocking pool, run on the connection's strand,
// so that nothing else of that connection runs at the same time on another I/O thread.
TEST(ServerStrand, TheHandlerRunsOnTheConnectionsStrandBeforeAndAfterABlockingJob) {
  asio::thread_pool pool(2);
  TestServer server(small_limits(), std::make_shared<StrandCheckingHandler>(pool.get_executor()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(server.exchange({request(bhttp::verb::get, "/a"), request(bhttp::verb::get, "/b")}),
              (std::vector<std::string>{"200 true true 1", "200 true true 1"}));
  }
  pool.join();
}

TEST(ByteBudget, ReservationsTakeAndGiveBackWithinTheLimit) {
  detail::ByteBudget budget(100);
  {
    detail::ByteReservation a(budget), b(budget);
    struct Step {
      const char* name;
      detail::ByteReservation* r;
      std::size_t bytes;
      bool ok;
      std::size_t used_after;
    };
    const Step steps[] = {
        {"a takes 60", &a, 60, true, 60},
        {"b cannot take 41", &b, 41, false, 60},
        {"b takes the rest exactly", &b, 40, true, 100},
        {"a cannot grow by one", &a, 61, false, 100},
        {"a shrinks", &a, 10, true, 50},
        {"b grows into what a gave back", &b, 90, true, 100},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(step.r->resize(step.bytes), step.ok);
      EXPECT_EQ(budget.used(), step.used_after);
    }
  }
  EXPECT_EQ(budget.used(), 0u) << "a reservation gives everything back when it ends";
}

TEST(PayloadBody, BorrowedBytesAreWrittenAsTheyAre) {
  static constexpr std::string_view kFile = "static bytes";
  Response res{bhttp::status::ok, 11};
  res.body() = Payload::borrowed(kFile);
  res.prepare_payload();
  EXPECT_EQ(res.body().view().data(), kFile.data());  // not copied
  std::ostringstream wire;
  wire << res;
  EXPECT_TRUE(wire.str().ends_with("Content-Length: 12\r\n\r\nstatic bytes")) << wire.str();
  // Filling it as a parser does drops the view and owns the text.
  res.body().text() = "owned";
  EXPECT_FALSE(res.body().is_borrowed());
  EXPECT_EQ(res.body(), "owned");
}

}  // namespace
}  // namespace qb::http
