/*
 * Builds export requests as in-memory records, which a caller must still encode before sending
 * them. A request is one resource and one scope filled trace by trace, and each trace is a root
 * span followed by children that point straight at it. The trace number fixes the start time, half
 * of the trace id and whether the trace fails. The other ids, the durations and the varying
 * attribute values come from one generator state that lives as long as the builder, so the output
 * depends on the order of the calls.
 */
#pragma once
// Realistic OpenTelemetry export requests for the OTLP benchmarks: web requests as a Python or Node
// instrumentation reports them, a server span with SQL (an N+1 run), Redis, an outgoing HTTP call
// and spans of the application's own work under it, and an exception in one request of eight.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "otlp/records.hpp"

namespace qb::bench {

class OtlpTraceBuilder {
 public:
  // One request holding `traces` whole traces of `spans_per_trace` spans each (numbered from
  // `first`), under one resource and one scope, as an SDK's batch span processor sends them.
  otlp::ExportTraceServiceRequest request(int first, int traces, int spans_per_trace) {
    otlp::ExportTraceServiceRequest out;
    otlp::ResourceSpans& rs = out.resource_spans.emplace_back();
    rs.resource = otlp::Resource{{text("service.name", "shop-web"), text("service.version", "2.3.1"),
                                  text("telemetry.sdk.language", "python"), text("process.runtime.name", "cpython"),
                                  text("process.runtime.version", "3.12.4"), text("host.name", "web-7f9c")}};
    otlp::ScopeSpans& ss = rs.scope_spans.emplace_back();
    ss.scope = otlp::InstrumentationScope{"opentelemetry.instrumentation.django", "0.48b0"};
    // Sizes the vector for the whole request, 50 * 20 = 1,000 spans for instance, so that adding
    // spans does not move those already there. Both counts must not be negative, since the product
    // is cast to an unsigned size.
    ss.spans.reserve(static_cast<std::size_t>(traces * spans_per_trace));
    // Nothing else draws from the generator, so two requests for traces 0-49 and 50-99 hold the
    // same spans as one request for 0-99.
    for (int t = first; t < first + traces; ++t) add_trace(ss, t, spans_per_trace);
    return out;
  }

 private:
  static otlp::KeyValue text(std::string key, std::string value) {
    return otlp::KeyValue{std::move(key), otlp::AnyValue{std::move(value)}};
  }
  // The parameter type widens plain int arguments, so the value is always built from a
  // std::int64_t.
  static otlp::KeyValue integer(std::string key, std::int64_t value) {
    return otlp::KeyValue{std::move(key), otlp::AnyValue{value}};
  }
  // Big-endian, highest byte first: 0x0102030405060708 starts with byte 01 and ends with 08. The
  // result is raw binary of exactly 8 bytes and may contain zero bytes.
  static std::string bytes_of(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
    return out;
  }
  // The state must never be zero, because shifts and xors of zero give zero for ever; a nonzero
  // state never becomes zero.
  std::uint64_t next() {  // xorshift: the same requests on every run
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  void add_trace(otlp::ScopeSpans& ss, int t, int spans) {
    // 16 bytes: a fixed 32-bit prefix, the trace number, then 8 drawn bytes. Trace 3 starts with
    // 5b 8e fa dd 00 00 00 03.
    const std::string trace_id = bytes_of(0x5b8efaddULL << 32 | static_cast<std::uint64_t>(t)) + bytes_of(next());
    // Traces start 100 ms apart, so trace 10 begins one second after trace 0.
    const std::uint64_t start = 1733990400000000000ULL + static_cast<std::uint64_t>(t) * 100'000'000ULL;
    const std::string root_id = bytes_of(next());
    // Traces 3, 11, 19 and so on fail.
    const bool failed = t % 8 == 3;

    otlp::OtlpSpan& root = ss.spans.emplace_back();
    root.trace_id = trace_id;
    root.span_id = root_id;
    root.name = "GET /api/orders/{order_id}";
    root.kind = 2;
    root.start_time_unix_nano = start;
    // Lasts from 20 ms to just under 100 ms, so a root ends before the next trace starts.
    root.end_time_unix_nano = start + 20'000'000 + next() % 80'000'000;
    // A braced list is evaluated left to right, which keeps the two draws in it in a fixed order.
    root.attributes = {text("http.request.method", "GET"), text("http.route", "/api/orders/{order_id}"),
                       text("url.path", fmt::format("/api/orders/{}", next() % 100000)),
                       text("url.scheme", "https"), integer("http.response.status_code", failed ? 500 : 200),
                       text("user_agent.original", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"),
                       text("client.address", "10.0.3.17"), integer("enduser.id", static_cast<std::int64_t>(next() % 5000))};
    if (failed) {
      root.status = otlp::Status{"", 2};
      // At 15 ms the event falls inside even the shortest root of 20 ms.
      root.events.push_back(otlp::Event{start + 15'000'000, "exception",
                                        {text("exception.type", "KeyError"), text("exception.message", "'sku'"),
                                         text("exception.stacktrace", "Traceback (most recent call last):\n  ...")}});
    }
    // Starts at 1 because the root counts as one of the spans.
    for (int s = 1; s < spans; ++s) {
      otlp::OtlpSpan& span = ss.spans.emplace_back();
      span.trace_id = trace_id;
      span.span_id = bytes_of(next());
      span.parent_span_id = root_id;
      // Children start 0.2 ms apart but can last about 4 ms, so they may overlap. Up to s = 79
      // they end within the shortest root.
      span.start_time_unix_nano = start + 200'000ULL * static_cast<std::uint64_t>(s);
      span.end_time_unix_nano = span.start_time_unix_nano + 50'000 + next() % 4'000'000;
      // With 20 spans, s runs from 1 to 19: 8 SQL, 4 Redis, 2 HTTP and 5 of the application's own.
      switch (s % 10) {
        case 1: case 2: case 3: case 4:  // SQL, the same query per order item
          span.name = "SELECT shop";
          span.kind = 3;
          span.attributes = {text("db.system", "postgresql"), text("db.name", "shop"), text("db.user", "shop_app"),
                             text("db.statement", "SELECT \"shop_orderitem\".\"id\", \"shop_orderitem\".\"sku\" FROM "
                                              "\"shop_orderitem\" WHERE \"shop_orderitem\".\"order_id\" = %s"),
                             text("net.peer.name", "db.internal"), integer("net.peer.port", 5432),
                             text("code.filepath", "shop/views.py"), integer("code.lineno", 88),
                             text("code.function", "order_detail")};
          break;
        case 5: case 6:  // Redis
          span.name = "GET";
          span.kind = 3;
          span.attributes = {text("db.system", "redis"), text("db.statement", fmt::format("GET session:{}", next() % 100000)),
                             text("net.peer.name", "cache"), integer("net.peer.port", 6379),
                             integer("db.redis.database_index", 0)};
          break;
        case 7:  // an outgoing HTTP call
          span.name = "POST";
          span.kind = 3;
          span.attributes = {text("http.request.method", "POST"),
                             text("url.full", fmt::format("https://payments.example.com/v2/charges/{}", next() % 1000000)),
                             text("server.address", "payments.example.com"), integer("server.port", 443),
                             integer("http.response.status_code", 201)};
          break;
        default:  // the application's own work
          span.name = fmt::format("render order_detail.html part {}", s);
          span.kind = 1;
          span.attributes = {text("code.function", "render"), integer("code.lineno", 100 + s),
                             text("code.filepath", "shop/templates.py")};
      }
    }
  }

  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace qb::bench
