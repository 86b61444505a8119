#include "http/server.hpp"
#include "http/blocking_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  // The bytes up to the end of one answer's head (enough for our small answers), or "" when none came.
  std::string read_answer() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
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

// Answers whether the handler runs on a strand, before and after a job on the blocking pool.
class StrandCheckingHandler : public Handler {
 public:
  explicit StrandCheckingHandler(BlockingExecutor pool) : pool_(pool) {}
  asio::awaitable<Response> answer(Request request) const override {
    const auto on_strand = [](const asio::any_io_executor& ex) {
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
