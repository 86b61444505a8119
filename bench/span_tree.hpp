#pragma once
// Trace documents of one shape of span tree and any size, shared by the benchmarks that measure
// what the shape of a trace costs: the same spans (SQL, Redis, HTTP calls, mails, savepoints under
// one real transaction, functions; W3C ids on the HTTP calls), so that only the parents differ.
//   flat     every span a child of the root
//   chain    each span the parent of the next (as deep as the trace is long)
//   cycle    the chain with the root's parent the last span: every span its own ancestor
//   balanced a binary tree
//   fan-out  a tree of 100 children per span

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qb::bench {

enum class Shape { kFlat, kChain, kCycle, kBalanced, kFanOut };
constexpr Shape kShapes[] = {Shape::kFlat, Shape::kChain, Shape::kCycle, Shape::kBalanced, Shape::kFanOut};

inline std::string_view name_of(Shape shape) {
  switch (shape) {
    case Shape::kFlat: return "flat";
    case Shape::kChain: return "chain";
    case Shape::kCycle: return "cycle";
    case Shape::kBalanced: return "balanced";
    case Shape::kFanOut: return "fan-out";
  }
  return "?";
}

// The parent of span i (i > 0 in trees; every span in a cycle), or -1 for none.
inline long parent_of(Shape shape, long i, long n) {
  switch (shape) {
    case Shape::kFlat: return i == 0 ? -1 : 0;
    case Shape::kChain: return i - 1;
    case Shape::kCycle: return i == 0 ? n - 1 : i - 1;
    case Shape::kBalanced: return i == 0 ? -1 : (i - 1) / 2;
    case Shape::kFanOut: return i == 0 ? -1 : (i - 1) / 100;
  }
  return -1;
}

inline void add_span(std::string& out, long i, long parent) {
  std::string kind;
  std::string name;
  std::string attrs;
  const std::string origin = fmt::format("app/views.py:{} in step{}", 10 + i % 7, i % 7);
  switch (i == 0 ? -1 : i % 10) {
    case -1:
      kind = "transaction";
      name = "atomic";
      attrs = R"({"db.alias":"default","db.client":"django","code.origin":"app/views.py:3 in view"})";
      break;
    case 0:
      kind = "transaction";
      name = "savepoint";
      attrs = R"({"db.alias":"default","db.transaction.savepoint":true})";
      break;
    case 1:
    case 5:
      kind = "sql";
      name = "SELECT app_item";
      attrs = fmt::format(R"({{"db.alias":"default","db.fingerprint":"SELECT * FROM app_item WHERE id = %s AND k = {}",)"
                          R"("db.statement":"SELECT * FROM app_item WHERE id = {}","db.params_hash":"h{}",)"
                          R"("db.system":"postgresql","server.address":"db","server.port":5432,"code.origin":"{}"}})",
                          i % 50, i, i, origin);
      break;
    case 2:
    case 8:
      kind = "redis";
      name = fmt::format("GET user:{}", i);
      attrs = fmt::format(R"({{"redis.key":"user:{}","code.origin":"{}"}})", i, origin);
      break;
    case 3:
      kind = "http.client";
      name = "GET";
      attrs = fmt::format(R"({{"url.full":"https://api.internal/v1/items/{}","http.request.method":"GET",)"
                          R"("server.address":"api.internal","w3c.span_id":"{:016x}","code.origin":"{}"}})",
                          i, i, origin);
      break;
    case 6:
      kind = "mail";
      name = "welcome";
      attrs = fmt::format(R"({{"mail.to":["a{}@example.com"],"mail.subject":"hi","code.origin":"{}"}})", i % 3, origin);
      break;
    default:
      kind = i % 10 == 7 ? "template" : "function";
      name = fmt::format("step {}", i % 100);
      attrs = fmt::format(R"({{"code.origin":"{}"}})", origin);
      break;
  }
  if (i != 0) out += ',';
  out += fmt::format(R"({{"id":"s{}","kind":"{}","name":"{}","start":{},"duration":{},"attrs":{})", i, kind, name,
                     1730000000000000 + i, 500 + i % 900, attrs);
  if (parent >= 0) out += fmt::format(R"(,"parent_id":"s{}")", parent);
  out += '}';
}

// The same spans as the OTLP receiver writes them: kind "otel", OpenTelemetry attributes, every
// object's keys sorted and no white space, so that the analysis maps them before any rule runs.
inline void add_otel_span(std::string& out, long i, long parent) {
  std::string name;
  std::string attrs;
  const std::string origin = fmt::format("app/views.py:{} in step{}", 10 + i % 7, i % 7);
  switch (i == 0 ? -1 : i % 10) {
    case 1:
    case 5:
      name = "SELECT";
      attrs = fmt::format(R"({{"code.origin":"{}","db.query.parameter.0":{},"db.query.text":"SELECT * FROM app_item )"
                          R"(WHERE id = $1 AND k = {}","db.system.name":"postgresql","otel.span_kind":"client",)"
                          R"("server.address":"db","server.port":5432}})",
                          origin, i, i % 50);
      break;
    case 2:
    case 8:
      name = "GET";
      attrs = fmt::format(R"({{"code.origin":"{}","db.statement":"GET user:{}","db.system":"redis",)"
                          R"("otel.span_kind":"client"}})",
                          origin, i);
      break;
    case 3:
      name = "GET";
      attrs = fmt::format(R"({{"code.origin":"{}","http.request.method":"GET","http.response.status_code":200,)"
                          R"("otel.span_kind":"client","url.full":"https://api.internal/v1/items/{}",)"
                          R"("w3c.span_id":"{:016x}"}})",
                          origin, i, i);
      break;
    default:
      name = fmt::format("step {}", i % 100);
      attrs = fmt::format(R"({{"code.origin":"{}","otel.span_kind":"internal"}})", origin);
      break;
  }
  if (i != 0) out += ',';
  out += fmt::format(R"({{"attrs":{},"duration":{},"id":"s{}","kind":"otel","name":"{}","parent_id":{},"start":{},)"
                     R"("status":"ok"}})",
                     attrs, 500 + i % 900, i, name, parent >= 0 ? fmt::format("\"s{}\"", parent) : "null",
                     1730000000000000 + i);
}

inline std::string build_otel_trace(Shape shape, long n) {
  std::string out =
      R"({"attrs":{"http.method":"GET","http.route":"/items","service.name":"app",)"
      R"("w3c.trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"},"duration":900000,"errors":[],)"
      R"("id":"01JB0000000000000000000000","issues":[],"kind":"http","links":[],"logs":[],"name":"GET /items","spans":[)";
  for (long i = 0; i < n; ++i) add_otel_span(out, i, parent_of(shape, i, n));
  out += R"(],"start":1730000000000000,"status":"ok"})";
  return out;
}

// One trace of n spans in the shape, as an SDK sends it: its spans, then a log per 20 spans.
inline std::string build_trace(Shape shape, long n) {
  std::string out =
      R"({"id":"01JB0000000000000000000000","kind":"http","name":"GET /items","start":1730000000000000,)"
      R"("duration":900000,"attrs":{"http.method":"GET","http.route":"/items","service.name":"app",)"
      R"("w3c.trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"},"spans":[)";
  for (long i = 0; i < n; ++i) add_span(out, i, parent_of(shape, i, n));
  out += R"(],"logs":[)";
  for (long l = 0; l < n / 20; ++l) {
    if (l != 0) out += ',';
    out += fmt::format(R"({{"time":{},"level":"info","logger":"app","message":"item {} done","attrs":{{"i":{}}}}})",
                       1730000000000000 + l, l, l);
  }
  out += "]}";
  return out;
}

}  // namespace qb::bench
