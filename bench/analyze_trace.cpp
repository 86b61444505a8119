// Cost of analyze_trace on a realistic 200-span request trace (SQL with an N+1 loop and repeats,
// outgoing HTTP, Redis, cache, logs, one error), in microseconds and heap allocations per trace.
// Each iteration analyses a fresh copy of the document; the copy is made outside the timed span.
// The baseline, measured in the same run, is the checking JSON reader splitting the document's top
// level (json::object_members): one pass over the text, the least any rewrite of it could cost.
// Target: under 50 us per trace.
//
// Usage: bench_analyze_trace [seconds per side, default 2]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include <fmt/format.h>

#include "analysis/analyze.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  qb::protocol::ReceivedTrace prototype;
  prototype.json = build_trace();
  auto trace = qb::protocol::trace_from_slice(prototype.json);
  if (!trace) {
    std::fprintf(stderr, "bench trace does not read: %s\n", trace.error().message.c_str());
    return 1;
  }
  prototype.trace = std::move(*trace);
  const qb::protocol::Thresholds thresholds;

  // Baseline: one checked pass over the same text.
  Figure rewrite = measure(prototype, seconds, [](qb::protocol::ReceivedTrace& r) {
    auto members = qb::json::object_members(r.json);
    return members ? members->size() : 0;
  });
  Figure analysis = measure(prototype, seconds, [&](qb::protocol::ReceivedTrace& r) {
    qb::analysis::analyze_trace(r, thresholds);
    return r.trace.issues.size();
  });
  std::printf("trace: %zu spans, %zu bytes, %zu issues\n", prototype.trace.spans.size(), prototype.json.size(),
              analysis.issues);
  std::printf("baseline (json::object_members, one pass): mean %.2f us, fastest %.2f us, %.0f allocations\n",
              rewrite.micros_per_trace, rewrite.fastest_micros, rewrite.allocations_per_trace);
  std::printf("analyze_trace:                              mean %.2f us, fastest %.2f us, %.0f allocations\n",
              analysis.micros_per_trace, analysis.fastest_micros, analysis.allocations_per_trace);
  std::printf("ratio to baseline (fastest): %.2f; target: analyze_trace under 50 us\n",
              analysis.fastest_micros / rewrite.fastest_micros);
  return 0;
}
