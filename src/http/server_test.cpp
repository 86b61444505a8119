#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sstream>
#include <thread>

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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    ServerLimits limits;
    limits.body_limit = 16;
    limits.head_limit = 4096;
    asio::co_spawn(io_, serve(std::move(acceptor), std::make_shared<EchoHandler>(), limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  // Sends each request on one connection and returns "status body" per answer.
  std::vector<std::string> exchange(std::vector<Request> requests) {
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

  asio::io_context io_;
  std::thread thread_;
  unsigned short port_ = 0;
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
