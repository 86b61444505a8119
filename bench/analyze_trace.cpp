// Cost of analyze_trace on two realistic 200-span request traces, in microseconds and heap
// allocations per trace:
// - as an SDK sends it (SQL with an N+1 loop and repeats, outgoing HTTP, Redis, cache, logs, one
//   error); target under 50 us;
// - as the OTLP receiver writes it (every span of kind "otel" with OpenTelemetry attributes, so the
//   mapping, a parse of the document and its whole rewrite come on top); target under 100 us.
// Each iteration analyses a fresh copy of the document; the copy is made outside the timed span.
// The baseline, measured in the same run, is the checking JSON reader splitting the document's top
// level (json::object_members): one pass over the text, the least any rewrite of it could cost.
//
// Usage: bench_analyze_trace [seconds per side, default 2]
//        bench_analyze_trace --print   (the two analysed documents, to compare outputs across changes)
//        bench_analyze_trace --profile sdk|otel N   (N untimed analyses of one trace, for callgrind)
//        bench_analyze_trace --profile-rules sdk|otel N   (N find_issues on one trace, no copies)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "analysis/analyze.hpp"
#include "base/heap_tuning.hpp"
#include "json/reader.hpp"
#include "protocol/trace_reader.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string build_trace() {
  std::string spans;
  int n = 0;
  auto add = [&](std::string_view kind, std::string_view name, int duration, const std::string& attrs,
                 std::string_view parent = "s0") {
    if (!spans.empty()) spans += ',';
    spans += fmt::format(R"({{"id":"s{}","parent_id":"{}","kind":"{}","name":"{}","start":{},"duration":{},"attrs":{}}})",
                         n, parent, kind, name, 1730000000000000 + n * 100, duration, attrs);
    ++n;
  };
  add("transaction", "atomic", 620000, R"({"db.alias":"default","code.origin":"shop/views.py:40 in checkout"})", "");
  // An N+1: 40 lookups of one fingerprint with different parameters from one line.
  for (int i = 0; i < 40; ++i) {
    add("sql", "SELECT shop_item", 800 + i * 13,
        fmt::format(R"({{"db.alias":"default","db.fingerprint":"SELECT \"shop_item\".\"id\", \"shop_item\".\"name\" FROM )"
                    R"(\"shop_item\" WHERE \"shop_item\".\"id\" = %s","db.statement":"SELECT \"shop_item\".\"id\", )"
                    R"(\"shop_item\".\"name\" FROM \"shop_item\" WHERE \"shop_item\".\"id\" = {}","db.params_hash":"h{}",)"
                    R"("db.client":"django","db.system":"postgresql","code.origin":"shop/views.py:52 in checkout"}})",
                    i, i));
  }
  // Repeated identical queries and a slow one.
  for (int i = 0; i < 30; ++i) {
    add("sql", "SELECT shop_cart", i == 7 ? 180000 : 1200,
        fmt::format(R"({{"db.fingerprint":"SELECT * FROM shop_cart WHERE user_id = %s AND name LIKE %s",)"
                    R"("db.statement":"SELECT * FROM shop_cart WHERE user_id = %s AND name LIKE %s","db.params":[{},"%a"],)"
                    R"("db.params_hash":"p{}","db.response.returned_rows":{},"code.origin":"shop/cart.py:{} in load"}})",
                    i % 3, i % 3, 10 + i, 10 + i % 4));
  }
  // Various single queries.
  for (int i = 0; i < 40; ++i) {
    add("sql", "UPDATE shop_stock", 600,
        fmt::format(R"({{"db.fingerprint":"UPDATE shop_stock SET qty = qty - %s WHERE id = %s AND rev = {}",)"
                    R"("db.params_hash":"u{}","code.origin":"shop/stock.py:9 in take"}})",
                    i, i));
  }
  // Outgoing HTTP: a loop over a templated path, one slow call.
  for (int i = 0; i < 30; ++i) {
    add("http.client", "GET", i == 3 ? 700000 : 4000,
        fmt::format(R"({{"url.full":"https://pricing.internal:8443/v1/prices/{}?currency=EUR","http.request.method":"GET",)"
                    R"("server.address":"pricing.internal","code.origin":"shop/pricing.py:21 in price"}})",
                    1000 + i));
  }
  // Redis, directly and through the cache layer.
  for (int i = 0; i < 30; ++i) {
    add("redis", fmt::format("GET session:{:08x}-1111-2222-3333-444455556666", i), 300,
        fmt::format(R"({{"redis.key":"session:{:08x}-1111-2222-3333-444455556666","code.origin":"shop/auth.py:5 in who"}})",
                    i));
  }
  for (int i = 0; i < 14; ++i) {
    add("cache", "get", 250, fmt::format(R"({{"cache.key":"menu:{}","cache.hit":true,"code.origin":"shop/menu.py:3 in m"}})", i % 2));
    add("redis", "GET menu", 200, fmt::format(R"({{"redis.key":"menu:{}"}})", i % 2), fmt::format("s{}", n - 1));
  }
  add("mail", "order confirmation", 2000, R"({"code.origin":"shop/mail.py:8 in confirm"})");
  while (n < 200) add("template", "render cart.html", 100, R"({"code.template":"cart.html"})");

  std::string logs;
  for (int i = 0; i < 10; ++i) {
    if (!logs.empty()) logs += ',';
    logs += fmt::format(R"({{"time":{},"level":"INFO","logger":"shop","message":"step {}","attrs":{{"k":{}}}}})",
                        1730000000000000 + i, i, i);
  }
  return fmt::format(
      R"({{"id":"01JB00000000000000000000AA","kind":"http","name":"POST /checkout","start":1730000000000000,)"
      R"("duration":900000,"status":"error","attrs":{{"http.method":"POST","http.route":"/checkout","code.view":"shop.views.checkout"}},)"
      R"("spans":[{}],"logs":[{}],"errors":[{{"type":"builtins.ValueError","message":"bad quantity\n  at line 2",)"
      R"("span_id":"s3","frames":[{{"filename":"shop/views.py","lineno":60,"function":"checkout","module":"shop.views",)"
      R"("in_app":true}},{{"filename":"lib/x.py","lineno":1,"function":"f","module":"lib.x","in_app":false}}]}}]}})",
      spans, logs);
}

// The same kind of request as the OTLP receiver writes it: OpenTelemetry attributes of several
// instrumentations and semantic-convention generations, parameters in each of their spellings.
std::string build_otel_trace() {
  std::string spans;
  int n = 0;
  auto add = [&](std::string_view name, int duration, const std::string& attrs, std::string_view parent = "o0") {
    if (!spans.empty()) spans += ',';
    spans += fmt::format(R"({{"attrs":{},"duration":{},"id":"o{}","kind":"otel","name":"{}","parent_id":{},)"
                         R"("start":{},"status":"ok"}})",
                         attrs, duration, n, name, parent.empty() ? std::string("null") : fmt::format("\"{}\"", parent),
                         1733990400000000 + n * 100);
    ++n;
  };
  add("checkout", 620000,
      R"({"code.origin":"shop/views.py:40 in checkout","otel.scope":"shop","otel.span_kind":"internal"})", "");
  // An N+1 through psycopg2: parameters as the Python repr of a tuple.
  for (int i = 0; i < 40; ++i) {
    add("SELECT", 800 + i * 13,
        fmt::format(R"({{"code.origin":"shop/views.py:52 in checkout","db.name":"shop",)"
                    R"("db.statement":"SELECT id, name\n  FROM shop_item\n WHERE id = %s AND shop = %s",)"
                    R"j("db.statement.parameters":"({}, 'main')","db.system":"postgresql","db.user":"shop_app",)j"
                    R"("net.peer.name":"db.internal","net.peer.port":5432,)"
                    R"("otel.scope":"opentelemetry.instrumentation.psycopg2","otel.span_kind":"client",)"
                    R"("w3c.span_id":"{:016x}"}})",
                    i, 0x1000 + n));
  }
  // Cart queries through node-postgres (newer conventions), three parameter sets, one slow.
  for (int i = 0; i < 30; ++i) {
    add("SELECT shop.carts", i == 7 ? 180000 : 1200,
        fmt::format(R"({{"code.origin":"shop/cart.js:{} in load","db.namespace":"shop",)"
                    R"("db.query.parameter.0":{},"db.query.parameter.1":"c-9",)"
                    R"("db.query.text":"SELECT * FROM carts WHERE user_id = $1 AND name LIKE $2",)"
                    R"("db.response.returned_rows":{},"db.system.name":"postgresql",)"
                    R"("otel.scope":"@opentelemetry/instrumentation-pg","otel.span_kind":"client",)"
                    R"("server.address":"db.internal","server.port":5432}})",
                    10 + i % 4, i % 3, 10 + i));
  }
  // Writes through a Go MySQL driver, arguments as db.sql.args.N.
  for (int i = 0; i < 20; ++i) {
    add("UPDATE stock", 600,
        fmt::format(R"({{"code.origin":"stock/take.go:9 in take","db.name":"stock","db.sql.args.0":1,)"
                    R"("db.sql.args.1":{},"db.statement":"UPDATE stock SET qty = qty - ? WHERE id = ? AND rev = {}",)"
                    R"("db.system":"mysql","net.peer.name":"mysql.internal","net.peer.port":"3306",)"
                    R"("otel.scope":"go.opentelemetry.io/contrib/instrumentation/database/sql","otel.span_kind":"client"}})",
                    i, i));
  }
  // Redis: five sessions read over and over, and a pipeline.
  for (int i = 0; i < 29; ++i) {
    add("GET", 300,
        fmt::format(R"({{"code.origin":"shop/auth.py:5 in who","db.redis.database_index":0,)"
                    R"("db.statement":"GET session:{:08x}-1111-2222-3333-444455556666","db.system":"redis",)"
                    R"("net.peer.name":"cache","net.peer.port":6379,)"
                    R"("otel.scope":"opentelemetry.instrumentation.redis","otel.span_kind":"client"}})",
                    i % 5));
  }
  add("MULTI", 900,
      R"({"db.redis.database_index":1,"db.redis.pipeline_length":3,"db.statement":"MULTI\nINCRBY cart:9 1\nEXEC",)"
      R"("db.system":"redis","net.peer.name":"cache","net.peer.port":6379,)"
      R"("otel.scope":"opentelemetry.instrumentation.redis","otel.span_kind":"client"})");
  // Outgoing HTTP over a templated path, one slow call.
  for (int i = 0; i < 30; ++i) {
    add("GET", i == 3 ? 700000 : 4000,
        fmt::format(R"({{"code.origin":"shop/pricing.py:21 in price","http.request.method":"GET",)"
                    R"("http.response.status_code":200,"otel.scope":"opentelemetry.instrumentation.requests",)"
                    R"("otel.span_kind":"client","server.address":"pricing.internal","server.port":8443,)"
                    R"("url.full":"https://pricing.internal:8443/v1/prices/{}?currency=EUR&api_key=sk_live_51H",)"
                    R"("user_agent.original":"python-requests/2.32.3","w3c.span_id":"{:016x}"}})",
                    1000 + i, 0x2000 + n));
  }
  // Kafka producer, one message per item.
  for (int i = 0; i < 10; ++i) {
    add("order-events send", 1500,
        fmt::format(R"({{"code.origin":"shop/events.py:14 in emit","messaging.destination.name":"order-events",)"
                    R"("messaging.kafka.message.key":"o-{}","messaging.operation.type":"send","messaging.system":"kafka",)"
                    R"("otel.scope":"opentelemetry.instrumentation.kafka","otel.span_kind":"producer",)"
                    R"("server.address":"kafka-1","server.port":"9092"}})",
                    i));
  }
  // gRPC client calls, one failing.
  for (int i = 0; i < 15; ++i) {
    add("/payments.v1.Payments/Charge", i == 4 ? 65000 : 3000,
        fmt::format(R"({{"code.origin":"shop/pay.py:30 in charge","net.peer.name":"payments","net.peer.port":50051,)"
                    R"("otel.scope":"opentelemetry.instrumentation.grpc","otel.span_kind":"client",)"
                    R"("rpc.grpc.status_code":{},"rpc.method":"Charge","rpc.service":"payments.v1.Payments",)"
                    R"("rpc.system":"grpc"}})",
                    i == 4 ? 14 : 0));
  }
  // DynamoDB through the AWS SDK.
  for (int i = 0; i < 5; ++i) {
    add("DynamoDB.GetItem", 11000,
        R"({"aws.dynamodb.consistent_read":true,"aws.dynamodb.table_names":["inventory"],)"
        R"("net.peer.name":"dynamodb.eu-west-1.amazonaws.com","otel.scope":"opentelemetry.instrumentation.botocore",)"
        R"("otel.span_kind":"client","rpc.method":"GetItem","rpc.service":"DynamoDB","rpc.system":"aws-api"})");
  }
  while (n < 200) {
    add("render receipt", 1200,
        R"({"code.origin":"shop/views.py:120 in render_receipt","otel.scope":"shop","otel.span_kind":"internal",)"
        R"("receipt.lines":3})");
  }
  return fmt::format(
      R"({{"attrs":{{"http.method":"POST","http.route":"/checkout","http.status_code":200,"service.name":"shop-web",)"
      R"("telemetry.sdk.language":"python","w3c.trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"}},"duration":900000,)"
      R"("errors":[],"id":"1KX9Z3T6QP0M2C7B4V8N5D1FHR","issues":[],"kind":"http","links":[],"logs":[],)"
      R"("name":"POST /checkout","spans":[{}],"start":1733990400000000,"status":"ok"}})",
      spans);
}

struct Figure {
  double micros_per_trace = 0;
  double fastest_micros = 0;  // the least disturbed run: neighbours on a shared machine only add
  double allocations_per_trace = 0;
  std::size_t issues = 0;
};

// Runs `body` on a fresh copy of the prototype for about `seconds`, timing and counting only the
// body: the copy and its destruction happen outside the measured span.
// Time is this thread's CPU time: on a shared machine, wall time mostly measures the neighbours.
double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class Body>
Figure measure(const qb::protocol::ReceivedTrace& prototype, double seconds, Body body) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t iterations = 0;
  std::uint64_t allocations = 0;
  std::size_t issues = 0;
  double spent = 0;
  double fastest = 1e300;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    qb::protocol::ReceivedTrace r = prototype;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const double start = thread_cpu_micros();
    issues = body(r);
    const double took = thread_cpu_micros() - start;
    spent += took;
    fastest = std::min(fastest, took);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++iterations;
  }
  return {spent / static_cast<double>(iterations), fastest,
          static_cast<double>(allocations) / static_cast<double>(iterations), issues};
}

// Reads `json` into a document ready for analysis, or reports why it does not read.
bool prototype_of(std::string json, qb::protocol::ReceivedTrace& out) {
  auto trace = qb::protocol::trace_from_slice(json);
  if (!trace) {
    std::fprintf(stderr, "bench trace does not read: %s\n", trace.error().message.c_str());
    return false;
  }
  out.json = std::move(json);
  out.trace = std::move(*trace);
  return true;
}

void report(const char* label, const qb::protocol::ReceivedTrace& prototype, double seconds, double target_micros,
            const qb::protocol::Thresholds& thresholds) {
  // Baseline: one checked pass over the same text.
  Figure rewrite = measure(prototype, seconds, [](qb::protocol::ReceivedTrace& r) {
    auto members = qb::json::object_members(r.json);
    return members ? members->size() : 0;
  });
  Figure analysis = measure(prototype, seconds, [&](qb::protocol::ReceivedTrace& r) {
    qb::analysis::analyze_trace(r, thresholds);
    return r.trace.issues.size();
  });
  // The rules alone, without the mapping of OpenTelemetry spans and the rewrite of the text: what
  // the rest of analyze_trace costs is the difference.
  Figure rules = measure(prototype, seconds / 2, [&](qb::protocol::ReceivedTrace& r) {
    return qb::analysis::find_issues(r.trace, thresholds).size();
  });
  std::printf("%s trace: %zu spans, %zu bytes, %zu issues\n", label, prototype.trace.spans.size(),
              prototype.json.size(), analysis.issues);
  std::printf("  baseline (json::object_members, one pass): mean %.2f us, fastest %.2f us, %.0f allocations\n",
              rewrite.micros_per_trace, rewrite.fastest_micros, rewrite.allocations_per_trace);
  std::printf("  analyze_trace:                              mean %.2f us, fastest %.2f us, %.0f allocations\n",
              analysis.micros_per_trace, analysis.fastest_micros, analysis.allocations_per_trace);
  std::printf("  of which find_issues alone:                mean %.2f us, fastest %.2f us, %.0f allocations\n",
              rules.micros_per_trace, rules.fastest_micros, rules.allocations_per_trace);
  std::printf("  ratio to baseline (fastest): %.2f; target: analyze_trace under %.0f us\n",
              analysis.fastest_micros / rewrite.fastest_micros, target_micros);
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  qb::protocol::ReceivedTrace sdk;
  qb::protocol::ReceivedTrace otel;
  if (!prototype_of(build_trace(), sdk) || !prototype_of(build_otel_trace(), otel)) return 1;
  const qb::protocol::Thresholds thresholds;
  if (argc > 1 && std::string_view(argv[1]) == "--print") {
    for (qb::protocol::ReceivedTrace* r : {&sdk, &otel}) {
      qb::analysis::analyze_trace(*r, thresholds);
      std::printf("%s\n", r->json.c_str());
    }
    return 0;
  }
  if (argc > 3 && std::string_view(argv[1]) == "--profile") {
    const qb::protocol::ReceivedTrace& prototype = std::string_view(argv[2]) == "otel" ? otel : sdk;
    for (int i = std::atoi(argv[3]); i > 0; --i) {
      qb::protocol::ReceivedTrace r = prototype;
      qb::analysis::analyze_trace(r, thresholds);
    }
    return 0;
  }
  if (argc > 3 && std::string_view(argv[1]) == "--profile-rules") {
    const qb::protocol::ReceivedTrace& prototype = std::string_view(argv[2]) == "otel" ? otel : sdk;
    std::size_t issues = 0;
    for (int i = std::atoi(argv[3]); i > 0; --i) issues += qb::analysis::find_issues(prototype.trace, thresholds).size();
    return issues == 0 ? 1 : 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  report("SDK", sdk, seconds, 50, thresholds);
  report("OpenTelemetry", otel, seconds, 100, thresholds);
  return 0;
}
