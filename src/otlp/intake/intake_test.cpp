#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/handle_traces.hpp"
#include "otlp/intake/serve_otlp.hpp"
#include "otlp/intake/sweep.hpp"
#include "otlp/testing/gzip.hpp"
#include "otlp/testing/protobuf_wire.hpp"
#include "otlp/testing/take_now.hpp"

namespace qb::otlp {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::gzip;
using testing::take_now;

// A monotonic clock that moves only when the test says so; the sweep of a served endpoint reads it
// on the server's threads while the test moves it.
struct FakeClock {
  std::shared_ptr<std::atomic<Instant::rep>> ticks =
      std::make_shared<std::atomic<Instant::rep>>(Instant::duration(1000s).count());
  MonotonicClock clock() const {
    return [ticks = ticks] { return Instant{} + Instant::duration(ticks->load()); };
  }
  Instant now() const { return clock()(); }
  void advance(std::chrono::milliseconds by) const { *ticks += Instant::duration(by).count(); }
};

class RecordingSink final : public protocol::TraceSink {
 public:
  void push(protocol::Batch batch) override {
    const std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  bool offer(protocol::Batch& batch) override {
    push(std::move(batch));
    return true;
  }
  std::vector<protocol::Batch> batches() {
    const std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<protocol::Batch> batches_;
};

constexpr std::string_view kTraceHex = "000102030405060708090a0b0c0d0e0f";
const std::string kTraceId(
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

// One resource ("shop") with one server span of the test trace.
std::string protobuf_request(std::string span_id = "\x10\x11\x12\x13\x14\x15\x16\x17", std::string parent = {},
                             std::string trace_id = kTraceId) {
  ExportTraceServiceRequest request;
  ResourceSpans& rs = request.resource_spans.emplace_back();
  rs.resource = Resource{{KeyValue{"service.name", AnyValue{std::string("shop")}}}};
  OtlpSpan span;
  span.trace_id = std::move(trace_id);
  span.span_id = std::move(span_id);
  span.parent_span_id = std::move(parent);
  span.name = "GET /orders";
  span.kind = parent.empty() ? 2 : 3;
  span.start_time_unix_nano = 1733990400000000000;
  span.end_time_unix_nano = 1733990400002000000;
  rs.scope_spans.emplace_back().spans.push_back(std::move(span));
  return testing::encode(request);
}

std::string json_request(std::string_view member = "resourceSpans") {
  return fmt::format(R"({{"{}":[{{"resource":{{"attributes":[{{"key":"service.name","value":{{"stringValue":"shop"}}}}]}},)"
                     R"("scopeSpans":[{{"spans":[{{"traceId":"{}","spanId":"2021222324252627","parentSpanId":"1011121314151617",)"
                     R"("name":"SELECT","kind":"SPAN_KIND_CLIENT","startTimeUnixNano":"1733990400001000000"}}]}}]}}]}})",
                     member, kTraceHex);
}

std::string deep_json(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An attribute whose value is `depth` arrays one inside the other, built from the inside out
// without copying the inner bytes at every level.
std::string deep_protobuf(int depth) {
  std::string leaf = testing::len_field(1, "x");
  std::vector<std::string> heads;  // innermost first
  std::size_t size = leaf.size();
  for (int i = 0; i < depth; ++i) {
    for (const std::uint32_t field : {1u, 5u}) {  // the array's element, then the value holding the array
      heads.push_back(testing::key(field, testing::kLen) + testing::varint(size));
      size += heads.back().size();
    }
  }
  std::string value;
  value.reserve(size);
  for (auto it = heads.rbegin(); it != heads.rend(); ++it) value += *it;
  value += leaf;
  return testing::len_field(
      1, testing::len_field(2, testing::len_field(2, testing::len_field(9, testing::len_field(1, "k") +
                                                                                  testing::len_field(2, value)))));
}

http::Request post(std::string body, std::optional<std::string> content_type = std::nullopt,
                   std::optional<std::string> content_encoding = std::nullopt) {
  http::Request request{bhttp::verb::post, "/v1/traces", 11};
  if (content_type) request.set(bhttp::field::content_type, *content_type);
  if (content_encoding) request.set(bhttp::field::content_encoding, *content_encoding);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

struct Intake {
  FakeClock clock;
  OtlpState state{std::make_shared<LockedAssembler>(), protocol::ActivityTracker{}, clock.clock(),
                  IntakeBudget::make(kIntakeBudgetBytes, kIntakePatience)};
  SweepBacklog backlog{state.budget};

  std::size_t spans_held() const {
    std::size_t n = 0;
    EXPECT_TRUE(state.assembler->run([&](SpanAssembler& a) { n = a.span_count(); }));
    return n;
  }
};

TEST(TakeTraces, AnswersEachHeaderAndBody) {
  const std::string json = "application/json";
  const std::string protobuf_body = protobuf_request();
  const std::string spaces_then_object = std::string(kMaxBodyBytes - 2, ' ') + "{}";
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::optional<std::string> content_encoding;
    std::string body;
    bhttp::status status;
    std::string content_type_out;
    std::string body_out;  // a body ending in "..." is compared as a prefix
    std::size_t spans;
  };
  const Case cases[] = {
      {"protobuf without a Content-Type", std::nullopt, std::nullopt, protobuf_body, bhttp::status::ok,
       "application/x-protobuf", "", 1},
      {"an empty body without a Content-Type", std::nullopt, std::nullopt, "", bhttp::status::ok,
       "application/x-protobuf", "", 0},
      {"JSON with a charset", json + "; charset=utf-8", std::nullopt, json_request(), bhttp::status::ok, json, "{}", 1},
      {"a type that only begins with application/json", json + "-seq", std::nullopt, json_request(), bhttp::status::ok,
       json, "{}", 1},
      {"Application/JSON is protobuf", "Application/JSON", std::nullopt, json_request(), bhttp::status::bad_request,
       "text/plain; charset=utf-8", "protobuf: failed to decode Protobuf message: ...", 0},
      {"an empty JSON object", json, std::nullopt, "{}", bhttp::status::ok, json, "{}", 0},
      {"a JSON array", json, std::nullopt, "[]", bhttp::status::ok, json, "{}", 0},
      {"resourceSpans null beside resource_spans", json, std::nullopt,
       R"({"resourceSpans":null,"resource_spans":)" + json_request().substr(17), bhttp::status::ok, json, "{}", 0},
      {"resource_spans alone", json, std::nullopt, json_request("resource_spans"), bhttp::status::ok, json, "{}", 1},
      {"an empty JSON body", json, std::nullopt, "", bhttp::status::bad_request, "text/plain; charset=utf-8",
       "JSON: ...", 0},
      {"JSON nested 10,000 deep", json, std::nullopt, deep_json(10'000), bhttp::status::bad_request,
       "text/plain; charset=utf-8", "JSON: nesting deeper than 127 levels at line 1 column 128", 0},
      {"protobuf nested 10,000 deep", std::nullopt, std::nullopt, deep_protobuf(10'000), bhttp::status::bad_request,
       "text/plain; charset=utf-8", "protobuf: failed to decode Protobuf message: ArrayValue.values: AnyValue.value: ...", 0},
      {"GZIP in capitals", std::nullopt, "GZIP", gzip(protobuf_body), bhttp::status::ok, "application/x-protobuf", "", 1},
      {"Gzip JSON, data after the first member not read", json, "Gzip", gzip(json_request()) + "trailing",
       bhttp::status::ok, json, "{}", 1},
      {"x-gzip is not decompressed", std::nullopt, "x-gzip", protobuf_body, bhttp::status::ok, "application/x-protobuf",
       "", 1},
      {"gzip with another coding is not decompressed", std::nullopt, "gzip, br", protobuf_body, bhttp::status::ok,
       "application/x-protobuf", "", 1},
      {"a plain body said to be gzip", std::nullopt, "gzip", protobuf_body, bhttp::status::bad_request,
       "text/plain; charset=utf-8", "gzip: ...", 0},
      {"truncated gzip", std::nullopt, "gzip", gzip(protobuf_body).substr(0, 20), bhttp::status::bad_request,
       "text/plain; charset=utf-8", "gzip: unexpected end of file", 0},
      {"an empty gzip body", json, "gzip", "", bhttp::status::bad_request, "text/plain; charset=utf-8",
       "gzip: unexpected end of file", 0},
      {"gzip data of exactly 64 MiB", json, "gzip", gzip(spaces_then_object), bhttp::status::ok, json, "{}", 0},
      {"gzip data one byte over 64 MiB", json, "gzip", gzip(" " + spaces_then_object),
       bhttp::status::payload_too_large, "text/plain; charset=utf-8", std::string(kBodyTooLargeText), 0},
      {"a gzip bomb", std::nullopt, "gzip", testing::gzip_of_zeros(std::size_t{1} << 27),
       bhttp::status::payload_too_large, "text/plain; charset=utf-8", std::string(kBodyTooLargeText), 0},
      {"ids of the wrong length are dropped", std::nullopt, std::nullopt,
       protobuf_request("\x10\x11\x12\x13", {}, kTraceId.substr(1)), bhttp::status::ok, "application/x-protobuf", "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Intake intake;
    const http::Response res = take_now(intake.state, post(c.body, c.content_type, c.content_encoding));
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res[bhttp::field::content_type], c.content_type_out);
    if (c.body_out.ends_with("...")) {
      EXPECT_TRUE(res.body().view().starts_with(c.body_out.substr(0, c.body_out.size() - 3))) << res.body();
    } else {
      EXPECT_EQ(res.body(), c.body_out);
    }
    EXPECT_EQ(intake.spans_held(), c.spans);
    EXPECT_NE(intake.state.tracker.last_activity(), 0u) << "every request whose body was read counts as use";
  }
}

std::vector<json::Value> documents_of(const protocol::Batch& batch) {
  auto parsed = json::parse(batch.payload);
  EXPECT_TRUE(parsed.has_value()) << batch.payload;
  if (!parsed || parsed->as_array() == nullptr) return {};
  return *parsed->as_array();
}

TEST(Sweep, HandsCompleteTracesToTheSinkAsOneBatch) {
  Intake intake;
  RecordingSink sink;
  // The server span by protobuf, its client child by JSON: one trace whatever the encodings.
  ASSERT_EQ(take_now(intake.state, post(protobuf_request())).result(), bhttp::status::ok);
  ASSERT_EQ(take_now(intake.state, post(json_request(), "application/json")).result(), bhttp::status::ok);

  EXPECT_TRUE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), intake.backlog));
  EXPECT_TRUE(sink.batches().empty()) << "a sweep that drains nothing sends nothing";
  intake.clock.advance(2s);
  EXPECT_TRUE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), intake.backlog));

  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(batches[0].max_traces.has_value());
  EXPECT_EQ(batches[0].thresholds, protocol::Thresholds{});
  const auto documents = documents_of(batches[0]);
  ASSERT_EQ(documents.size(), 1u);
  const json::Value& doc = documents[0];
  EXPECT_EQ(*doc.find("id")->as_string(), "081450P30D1R7H048J2CA1A5GQ");
  EXPECT_EQ(*doc.find("kind")->as_string(), "http");
  ASSERT_EQ(doc.find("spans")->as_array()->size(), 1u);
  EXPECT_EQ(*doc.find("spans")->as_array()->at(0).find("name")->as_string(), "SELECT");
}

// A sweep that flushes much hands it on in pieces of about 1 MiB, every document whole and once.
TEST(Sweep, HandsALargeSweepOnInBatchesOfAboutOneMiB) {
  Intake intake;
  RecordingSink sink;
  constexpr std::uint64_t kTraces = 300;  // some 2.5 MB of documents
  std::vector<ResourceSpans> request(1);
  for (std::uint64_t t = 1; t <= kTraces; ++t) {
    OtlpSpan& span = request[0].scope_spans.emplace_back().spans.emplace_back();
    span.trace_id = std::string(8, '\x01') + std::string(7, '\0') + static_cast<char>(t % 256);
    span.trace_id[8] = static_cast<char>(t >> 8);
    span.span_id = std::string(8, '\x02');
    span.kind = 3;  // a client root: among its own document's entries, with its padding
    span.attributes.push_back(KeyValue{"padding", AnyValue{std::string(8000, 'p')}});
  }
  ASSERT_TRUE(intake.state.assembler->run([&](SpanAssembler& a) { a.ingest(request, intake.clock.now()); }));
  intake.clock.advance(2s);
  ASSERT_TRUE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), intake.backlog));

  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 3u);
  std::set<std::string> ids;
  std::size_t largest = 0;
  for (const protocol::Batch& batch : batches) {
    for (const json::Value& document : documents_of(batch)) {
      ids.insert(*document.find("id")->as_string());
      largest = std::max(largest, json::to_compact(document).size());
    }
  }
  EXPECT_EQ(ids.size(), kTraces) << "every document once";
  for (std::size_t i = 0; i + 1 < batches.size(); ++i) {
    EXPECT_GE(batches[i].payload.size(), kBatchBytes);
    EXPECT_LE(batches[i].payload.size(), kBatchBytes + largest + 2) << "closed after the document that filled it";
  }
  EXPECT_LT(batches.back().payload.size(), kBatchBytes + largest + 2);
}

TEST(Sweep, APoisonedLockRefusesRequestsWithAFailureAndEndsTheSweep) {
  Intake intake;
  RecordingSink sink;
  EXPECT_THROW(intake.state.assembler->run([](SpanAssembler&) { throw std::runtime_error("failed part-way"); }),
               std::runtime_error);

  // Never a 200 for spans that will not be stored; nor a 503, whose retries could not help.
  const http::Response res = take_now(intake.state, post(protobuf_request()));
  EXPECT_EQ(res.result(), bhttp::status::internal_server_error);
  EXPECT_EQ(res.body(), kNoLongerTaking);
  EXPECT_FALSE(intake.state.assembler->run([](SpanAssembler&) {})) << "poisoned for good";
  intake.clock.advance(60s);
  EXPECT_FALSE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), intake.backlog));
  EXPECT_TRUE(sink.batches().empty());

  // The sweep task itself ends at its next tick.
  asio::io_context io;
  auto ended = asio::co_spawn(io, sweep(std::make_shared<RecordingSink>(), intake.state.assembler, intake.clock.clock()),
                              asio::use_future);
  io.run_for(2s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
}

// A request's share of the budget stays taken while its spans collect in the assembler, and the
// sweep's drain gives it back; a poisoned lock gives it back at once.
TEST(Sweep, GivesBackTheSharesOfRequestsFiledBeforeItsDrain) {
  Intake intake;
  RecordingSink sink;
  auto budget = IntakeBudget::make(100, 1s);
  asio::io_context io;
  auto take = [&](std::size_t bytes) {
    auto lease = asio::co_spawn(io, budget->acquire(bytes), asio::use_future);
    io.restart();
    io.run();
    return std::move(*lease.get());
  };
  ASSERT_TRUE(intake.state.assembler->run_keeping(take(40), [](SpanAssembler&) {}));
  EXPECT_EQ(budget->granted(), 40u) << "held while its spans collect";
  EXPECT_TRUE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), intake.backlog));
  EXPECT_EQ(budget->granted(), 0u);

  EXPECT_THROW(intake.state.assembler->run([](SpanAssembler&) { throw std::runtime_error("failed part-way"); }),
               std::runtime_error);
  EXPECT_FALSE(intake.state.assembler->run_keeping(take(30), [](SpanAssembler&) {}));
  EXPECT_EQ(budget->granted(), 0u) << "no sweep will drain a poisoned assembler";
}

TEST(Sweep, TicksAtOnceAndThenEveryPeriod) {
  Intake intake;
  auto sink = std::make_shared<RecordingSink>();
  (void)take_now(intake.state, post(protobuf_request()));
  intake.clock.advance(3s);
  asio::io_context io;
  asio::co_spawn(io, sweep(sink, intake.state.assembler, intake.clock.clock()), asio::detached);
  io.run_for(100ms);
  EXPECT_EQ(sink->batches().size(), 1u) << "the first tick fires at once";
}

// The endpoint behind the real server, on a loopback port, run by several threads as the agent's
// runtime is, with the test's clock and (when given) a budget and a sink of the test's.
class OtlpServer {
 public:
  explicit OtlpServer(std::shared_ptr<IntakeBudget> budget = nullptr,
                      std::shared_ptr<protocol::TraceSink> sink = nullptr)
      : budget_(std::move(budget)) {
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    if (!sink) sink = sink_;
    OtlpRouter router = serve_otlp(std::move(sink), tracker_, io_.get_executor(), clock_.clock(), budget_);
    asio::co_spawn(io_, http::serve(std::move(acceptor), router.handler, router.limits), asio::detached);
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  ~OtlpServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Sends the bytes as they are and reads one answer.
  http::Response exchange(const std::string& raw) {
    asio::io_context client;
    boost::beast::tcp_stream stream(client);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(stream.socket(), asio::buffer(raw));
    boost::beast::flat_buffer buffer;
    http::Response res;
    boost::system::error_code ec;
    bhttp::read(stream, buffer, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  // Sends the bytes and closes the connection without reading the answer.
  void send_then_close(const std::string& raw) {
    asio::io_context client;
    boost::beast::tcp_stream stream(client);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(stream.socket(), asio::buffer(raw));
  }
  // Takes `bytes` of the budget on the server's own runtime, as a request would.
  IntakeBudget::Lease hold(std::size_t bytes) {
    auto lease = asio::co_spawn(io_, budget_->acquire(bytes), asio::use_future).get();
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }
  // Waits (at most 5 s) until `done()` holds; false if it never did.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  protocol::ActivityTracker& tracker() { return tracker_; }
  RecordingSink& sink() { return *sink_; }
  const FakeClock& clock() const { return clock_; }

 private:
  asio::io_context io_;
  protocol::ActivityTracker tracker_;
  FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<IntakeBudget> budget_;
  std::thread threads_[3];
  unsigned short port_ = 0;
};

std::string raw_post(std::string_view target, std::size_t content_length, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", target, content_length) +
         std::string(body);
}

TEST(OtlpEndpoint, TakesBodiesUpTo64MiBAndRoutesOnlyTracePosts) {
  OtlpServer server;
  // An export request of exactly 64 MiB: one field the decoder skips, written straight into the
  // request's one buffer (64 MiB copies cost more than the rest of the test).
  std::string exact = raw_post("/v1/traces", kMaxBodyBytes, "");
  const std::string field_head = testing::key(2, testing::kLen) + testing::varint(kMaxBodyBytes - 5);
  ASSERT_EQ(field_head.size(), 5u);
  exact.reserve(exact.size() + kMaxBodyBytes);
  exact += field_head;
  exact.append(kMaxBodyBytes - field_head.size(), 'x');
  http::Response res = server.exchange(exact);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_NE(server.tracker().last_activity(), 0u);

  OtlpServer fresh;
  res = fresh.exchange(raw_post("/v1/traces", kMaxBodyBytes + 1, ""));
  EXPECT_EQ(res.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(res.body(), kBodyTooLargeText);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(fresh.tracker().last_activity(), 0u) << "refused before the touch";

  res = fresh.exchange(raw_post("/v1/logs", kMaxBodyBytes + 1, ""));
  EXPECT_EQ(res.result(), bhttp::status::payload_too_large) << "the limit holds on every path";

  res = fresh.exchange("POST /v1/traces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_TRUE(res.body().view().starts_with(kBodyErrorPrefix)) << res.body();

  res = fresh.exchange("GET /v1/traces HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result(), bhttp::status::method_not_allowed);
  EXPECT_EQ(res[bhttp::field::allow], "POST");
  res = fresh.exchange(raw_post("/v1/metrics", 0, ""));
  EXPECT_EQ(res.result(), bhttp::status::not_found);
  EXPECT_EQ(fresh.tracker().last_activity(), 0u) << "refused methods and paths are not the endpoint's use";
}


// ---- the budget of requests in decoding ----

// Acquires `bytes` and records, when granted or refused, the outcome and its place in `order`.
asio::awaitable<void> acquire_into(std::shared_ptr<IntakeBudget> budget, std::size_t bytes,
                                   std::optional<IntakeBudget::Lease>* lease, std::vector<int>* order, int id) {
  *lease = co_await budget->acquire(bytes);
  order->push_back(id);
}

// Runs what is ready, also after an earlier poll found nothing left to do (which stops a context).
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(IntakeBudget, GrantsFirstComeFirstServedAndAnyRequestWhenAlone) {
  asio::io_context io;
  auto budget = IntakeBudget::make(100, 10s);
  std::optional<IntakeBudget::Lease> leases[3];
  std::vector<int> order;
  asio::co_spawn(io, acquire_into(budget, 60, &leases[0], &order, 0), asio::detached);
  poll(io);
  asio::co_spawn(io, acquire_into(budget, 300, &leases[1], &order, 1), asio::detached);
  asio::co_spawn(io, acquire_into(budget, 10, &leases[2], &order, 2), asio::detached);
  poll(io);
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(budget->waiting(), 2u) << "10 bytes would fit beside 60 but do not overtake the 300 before them";

  leases[0].reset();
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1})) << "larger than the whole budget, granted alone";
  EXPECT_EQ(budget->granted(), 300u);
  leases[1].reset();
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(leases[2].has_value());
  EXPECT_EQ(budget->granted(), 10u);
  IntakeBudget::Lease moved = std::move(*leases[2]);
  leases[2].reset();
  EXPECT_EQ(budget->granted(), 10u) << "a moved-from lease gives nothing back";
}

// Whichever way a wait ends, the budget holds nothing for it afterwards: a budget that leaked would
// refuse every request from then on.
TEST(IntakeBudget, EveryWayOutOfAWaitLeavesNothingHeld) {
  {
    SCOPED_TRACE("refused after the patience");
    asio::io_context io;
    auto budget = IntakeBudget::make(100, 50ms);
    std::optional<IntakeBudget::Lease> holder, waiter;
    std::vector<int> order;
    asio::co_spawn(io, acquire_into(budget, 100, &holder, &order, 0), asio::detached);
    asio::co_spawn(io, acquire_into(budget, 50, &waiter, &order, 1), asio::detached);
    io.run_for(2s);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_FALSE(waiter.has_value());
    EXPECT_EQ(budget->waiting(), 0u);
    holder.reset();
    EXPECT_EQ(budget->granted(), 0u);
  }
  {
    SCOPED_TRACE("its coroutine destroyed while it waits");
    auto budget = IntakeBudget::make(100, 10s);
    std::optional<IntakeBudget::Lease> holder, waiter;
    std::vector<int> order;
    {
      asio::io_context io;
      asio::co_spawn(io, acquire_into(budget, 100, &holder, &order, 0), asio::detached);
      asio::co_spawn(io, acquire_into(budget, 50, &waiter, &order, 1), asio::detached);
      io.poll();
      EXPECT_EQ(budget->waiting(), 1u);
    }
    EXPECT_EQ(budget->waiting(), 0u);
    holder.reset();
    EXPECT_EQ(budget->granted(), 0u) << "nothing was granted to the waiter that is gone";
  }
  {
    SCOPED_TRACE("granted, and its coroutine destroyed before it resumed");
    auto budget = IntakeBudget::make(100, 10s);
    std::optional<IntakeBudget::Lease> holder, waiter;
    std::vector<int> order;
    {
      asio::io_context io;
      asio::co_spawn(io, acquire_into(budget, 100, &holder, &order, 0), asio::detached);
      asio::co_spawn(io, acquire_into(budget, 50, &waiter, &order, 1), asio::detached);
      io.poll();
      holder.reset();
      EXPECT_EQ(budget->granted(), 50u) << "granted to the waiter";
    }
    EXPECT_FALSE(waiter.has_value());
    EXPECT_EQ(budget->granted(), 0u);
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

// Many requests on a runtime of several threads take and give back the budget at once: each is
// granted in the end, and nothing stays held or queued.
TEST(IntakeBudget, SharedByRequestsOnManyThreads) {
  constexpr int kRequests = 200;
  asio::io_context io;
  auto budget = IntakeBudget::make(100, 30s);
  std::atomic<int> granted{0};
  for (int i = 0; i < kRequests; ++i) {
    auto request = [](std::shared_ptr<IntakeBudget> budget, std::size_t bytes,
                      std::atomic<int>* granted) -> asio::awaitable<void> {
      auto lease = co_await budget->acquire(bytes);
      if (!lease) co_return;
      ++*granted;
      asio::steady_timer decoding(co_await asio::this_coro::executor, 1ms);
      co_await decoding.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(asio::make_strand(io), request(budget, 1 + static_cast<std::size_t>(i * 37 % 120), &granted),
                   asio::detached);
  }
  std::thread threads[4];
  for (auto& t : threads) t = std::thread([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kRequests);
  EXPECT_EQ(budget->granted(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(DecodingCost, GrowsWithWhatTheBodyDecodesTo) {
  const std::string protobuf_body(1000, 'x');
  const std::string json_body(1000, ' ');
  const std::string zipped = gzip(std::string(5000, ' '));
  const std::optional<std::string_view> json = "application/json", gz = "gzip";
  EXPECT_EQ(decoding_cost({std::nullopt, std::nullopt}, protobuf_body), 5000u);
  EXPECT_EQ(decoding_cost({std::nullopt, json}, json_body), 6000u) << "a parsed document beside the spans";
  EXPECT_EQ(decoding_cost({gz, json}, zipped), 5000u * 7) << "its inflated size, read from the gzip trailer, and the data";
  EXPECT_EQ(decoding_cost({gz, std::nullopt}, testing::gzip_of_zeros(std::size_t{1} << 27)), kMaxBodyBytes * 6)
      << "never more than the 64 MiB it may expand to";
  EXPECT_EQ(decoding_cost({gz, std::nullopt}, "short"), 5u * 6) << "no trailer: its own size";
}

std::string numbered_request(int n) {
  std::string trace_id = kTraceId;
  trace_id[15] = static_cast<char>(n);
  std::string span_id = "\x10\x11\x12\x13\x14\x15\x16\x17";
  span_id[7] = static_cast<char>(n);
  return protobuf_request(span_id, {}, trace_id);
}

std::set<std::string> document_ids(RecordingSink& sink) {
  std::set<std::string> ids;
  for (const protocol::Batch& batch : sink.batches()) {
    for (const json::Value& document : documents_of(batch)) ids.insert(*document.find("id")->as_string());
  }
  return ids;
}

TEST(OtlpEndpoint, AnswersBusyWithRetryAfterAndTakesTheRequestWhenSentAgain) {
  // Patience enough for the sweep to drain a retried request before the next one gives up, even
  // on a loaded machine: each refusal below waits it out once.
  auto budget = IntakeBudget::make(1000, 1s);
  OtlpServer server(budget);
  std::vector<std::string> requests;
  for (int n = 1; n <= 4; ++n) {
    const std::string body = numbered_request(n);
    requests.push_back(raw_post("/v1/traces", body.size(), body));
  }
  {
    IntakeBudget::Lease busy = server.hold(1000);  // another request in decoding, filling the budget
    for (const std::string& request : requests) {
      const http::Response res = server.exchange(request);
      EXPECT_EQ(res.result(), bhttp::status::service_unavailable);
      EXPECT_EQ(res[bhttp::field::retry_after], "1");
      EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_FALSE(res.body().view().empty());
    }
    EXPECT_EQ(budget->waiting(), 0u);
  }
  // The refused requests and the holder give their shares back; on a loaded machine that may come a
  // little after their answers.
  ASSERT_TRUE(OtlpServer::eventually([&] { return budget->granted() == 0; }));
  for (const std::string& request : requests) EXPECT_EQ(server.exchange(request).result(), bhttp::status::ok);
  server.clock().advance(3s);
  EXPECT_TRUE(OtlpServer::eventually([&] { return document_ids(server.sink()).size() == requests.size(); }))
      << "every trace refused once and sent again reaches the sink";
  EXPECT_EQ(server.sink().batches().size(), 1u) << "and no trace twice: " << document_ids(server.sink()).size();
}

TEST(OtlpEndpoint, GivesTheBudgetBackOnEveryPath) {
  auto budget = IntakeBudget::make(1000, 10s);
  OtlpServer server(budget);
  const std::string body = protobuf_request();
  const std::string json_body = json_request();
  struct Case {
    const char* name;
    std::string raw;
    bhttp::status status;
  };
  const Case cases[] = {
      {"taken", raw_post("/v1/traces", body.size(), body), bhttp::status::ok},
      {"a protobuf error", raw_post("/v1/traces", 3, "\xff\xff\xff"), bhttp::status::bad_request},
      {"a JSON error",
       fmt::format("POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                   json_body.size() - 1, json_body.substr(1)),
       bhttp::status::bad_request},
      {"a gzip error", fmt::format("POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body),
       bhttp::status::bad_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.exchange(c.raw).result(), c.status);
    // A failed request gives its share back before it is answered; one that was taken, at the
    // sweep's next drain (within 500 ms).
    EXPECT_TRUE(OtlpServer::eventually([&] { return budget->granted() == 0; }));
    EXPECT_EQ(budget->waiting(), 0u);
  }

  // A client that sends its request and goes away while the request waits for its share: the
  // request is still decoded once granted, and what it was granted comes back.
  {
    IntakeBudget::Lease busy = server.hold(1000);
    server.send_then_close(raw_post("/v1/traces", body.size(), body));
    EXPECT_TRUE(OtlpServer::eventually([&] { return budget->waiting() == 1; }));
  }
  EXPECT_TRUE(OtlpServer::eventually([&] { return budget->granted() == 0 && budget->waiting() == 0; }));
  EXPECT_EQ(server.exchange(cases[0].raw).result(), bhttp::status::ok) << "and the budget takes requests again";
}

// ---- a writer that is behind ----

// The writer queue as the sink sees it, with the test as the writer: room for `capacity` batches
// until the test takes them. A push that finds no room drops the batch and counts it; an offer
// leaves it with the caller.
class QueueSink final : public protocol::TraceSink {
 public:
  explicit QueueSink(std::size_t capacity) : capacity_(capacity) {}
  void push(protocol::Batch batch) override {
    if (!offer(batch)) {
      const std::lock_guard lock(mutex_);
      ++dropped_;
    }
  }
  bool offer(protocol::Batch& batch) override {
    const std::lock_guard lock(mutex_);
    if (queued_.size() >= capacity_) return false;
    queued_.push_back(std::move(batch));
    return true;
  }
  // What the queue held, taken as the writer takes it.
  std::vector<protocol::Batch> take_all() {
    const std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }
  std::size_t dropped() {
    const std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<protocol::Batch> queued_;  // guarded by mutex_
  std::size_t dropped_ = 0;              // guarded by mutex_
};

// A large sweep meets a queue with room for one batch at a time: what does not fit is kept, in
// order, and offered first at the next ticks, which drain nothing meanwhile; the shares of the
// requests behind it stay taken, and the budget grants nothing, until all of it is in the queue.
TEST(Sweep, KeepsWhatTheQueueHasNoRoomForAndOffersItFirst) {
  Intake intake;
  auto budget = IntakeBudget::make(kIntakeBudgetBytes, 1s);
  SweepBacklog backlog(budget);
  QueueSink sink(1);
  asio::io_context io;
  auto lease = asio::co_spawn(io, budget->acquire(1000), asio::use_future);
  io.run();
  std::vector<ResourceSpans> request(1);
  for (std::uint64_t t = 1; t <= 300; ++t) {  // some 2.5 MB of documents: three batches
    OtlpSpan& span = request[0].scope_spans.emplace_back().spans.emplace_back();
    span.trace_id = std::string(15, '\x01') + static_cast<char>(t % 256);
    span.trace_id[8] = static_cast<char>(t >> 8);
    span.span_id = std::string(8, '\x02');
    span.kind = 3;
    span.attributes.push_back(KeyValue{"padding", AnyValue{std::string(8000, 'p')}});
  }
  ASSERT_TRUE(intake.state.assembler->run_keeping(std::move(*lease.get()), [&](SpanAssembler& a) {
    a.ingest(request, intake.clock.now());
  }));
  intake.clock.advance(2s);

  std::vector<std::string> handed;
  for (int tick = 0; tick < 3; ++tick) {
    SweepCounts counts;
    ASSERT_TRUE(sweep_once(sink, *intake.state.assembler, intake.clock.clock(), backlog, &counts));
    std::vector<protocol::Batch> taken = sink.take_all();
    ASSERT_EQ(taken.size(), 1u) << "tick " << tick;
    EXPECT_EQ(counts.document_bytes, taken[0].payload.size()) << "what went, not what was kept";
    handed.push_back(std::move(taken[0].payload));
    EXPECT_EQ(backlog.batches(), 2u - tick);
    EXPECT_EQ(budget->paused(), tick < 2);
    EXPECT_EQ(budget->granted(), tick < 2 ? 1000u : 0u) << "the request's share goes with its last document";
  }
  std::set<std::string> ids;
  std::size_t documents = 0;
  for (const std::string& payload : handed) {
    for (const json::Value& document : documents_of(protocol::Batch{std::nullopt, {}, payload})) {
      ids.insert(*document.find("id")->as_string());
      ++documents;
    }
  }
  EXPECT_EQ(documents, 300u);
  EXPECT_EQ(ids.size(), 300u) << "every document once";
  EXPECT_EQ(sink.dropped(), 0u);
}

// An export answered 200 reaches the writer: while the queue has no room for what the sweep
// drained, the sweep keeps it, and new exports are answered 503 with Retry-After (which exporters
// send again) until the queue has taken it.
TEST(OtlpEndpoint, KeepsWhatItAnsweredWhileTheWriterQueueIsFullAndTurnsNewExportsAway) {
  auto sink = std::make_shared<QueueSink>(1);
  sink->push(protocol::Batch{std::nullopt, {}, "[]"});  // an SDK frame fills the queue
  auto budget = IntakeBudget::make(kIntakeBudgetBytes, 100ms);
  OtlpServer server(budget, sink);
  const auto post_numbered = [&](int n) {
    const std::string body = numbered_request(n);
    return server.exchange(raw_post("/v1/traces", body.size(), body));
  };

  int answered_ok = 0;
  int next = 1;
  for (; next <= 3; ++next) {
    ASSERT_EQ(post_numbered(next).result(), bhttp::status::ok);
    ++answered_ok;
  }
  server.clock().advance(3s);  // complete at the sweep's next tick, which finds the queue full
  http::Response turned_away;
  const bool refused = OtlpServer::eventually([&] {
    turned_away = post_numbered(next++);
    if (turned_away.result() != bhttp::status::ok) return true;
    ++answered_ok;  // taken before the sweep found the queue full: must be stored all the same
    return false;
  });
  ASSERT_TRUE(refused) << "a new export was answered 200 while the writer queue had no room";
  EXPECT_EQ(turned_away.result(), bhttp::status::service_unavailable);
  EXPECT_EQ(turned_away[bhttp::field::retry_after], "1");
  EXPECT_EQ(sink->dropped(), 0u);

  // The writer takes the frame: what the sweep kept goes in, and exports are taken again.
  std::vector<protocol::Batch> taken = sink->take_all();
  ASSERT_EQ(taken.size(), 1u);
  http::Response again;
  ASSERT_TRUE(OtlpServer::eventually([&] {
    again = post_numbered(next);
    return again.result() == bhttp::status::ok;
  })) << again.result();
  ++answered_ok;
  server.clock().advance(3s);
  std::set<std::string> stored;
  EXPECT_TRUE(OtlpServer::eventually([&] {
    for (protocol::Batch& batch : sink->take_all()) {
      for (const json::Value& document : documents_of(batch)) stored.insert(*document.find("id")->as_string());
    }
    return stored.size() == static_cast<std::size_t>(answered_ok);
  })) << stored.size() << " of the " << answered_ok << " traces answered 200 reached the writer";
  EXPECT_EQ(sink->dropped(), 0u);
}

// ---- giving freed heap back ----

TEST(TrimSchedule, TrimsWhenQuietAfterABurstAndTwiceMoreLater) {
  TrimSchedule schedule;
  auto tick = [&](std::size_t document_bytes, std::size_t spans_forgotten = 0) {
    return schedule.tick(SweepCounts{document_bytes, spans_forgotten});
  };
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(tick(100 << 10)) << "steady traffic never trims";
  EXPECT_FALSE(tick(40 << 20)) << "busy: what it frees is used again soon";
  EXPECT_FALSE(tick(30 << 20));
  EXPECT_TRUE(tick(0)) << "the first quiet tick after a burst";
  std::vector<int> later;
  for (int i = 1; i <= 100; ++i) {
    if (tick(0)) later.push_back(i);
  }
  EXPECT_EQ(later, (std::vector<int>{10, 60})) << "5 s and 30 s later, for what the writer frees";

  EXPECT_FALSE(tick(0, 200'000)) << "forgetting a flood's spans is a burst too";
  EXPECT_TRUE(tick(0));
}
}  // namespace
}  // namespace qb::otlp
