#pragma once
// The realistic trace documents that the store-writer and end-to-end ingest benchmarks share, so
// that the ingest figure compares with the store writer's on the same kind of traces.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qb::bench {

// A deterministic stand-in for an application's requests: SQL (with an N+1 run), Redis and cache
// calls, outgoing HTTP, template and view spans, logs with attributes, and issues that repeat.
class TraceBuilder {
 public:
  TraceBuilder() = default;
  // With mails, the 21st span of every trace is a sent mail in place of application work (the read
  // benchmarks list mails); the traces keep 50 spans, 20 of them calls.
  explicit TraceBuilder(bool with_mails) : with_mails_(with_mails) {}

  std::string build(int n) {
    const std::uint64_t start = 1730000000000000 + static_cast<std::uint64_t>(n) * 100000;
    std::string out = fmt::format(
        R"({{"id":"01JB{:022X}","kind":"http","name":"GET /api/orders/{{order_id}}","start":{},"duration":{},)"
        R"("status":"{}","attrs":{{"http.method":"GET","http.route":"/api/orders/{{order_id}}","http.path":"/api/orders/{}",)"
        R"("http.status_code":{},"code.view":"shop.views.order_detail","user.id":{},"service.name":"shop",)"
        R"("w3c.trace_id":"{:032x}","w3c.parent_span_id":"{:016x}"}},"spans":[)",
        n, start, 20000 + next() % 80000, n % 8 == 3 ? "error" : "ok", next() % 100000, n % 8 == 3 ? 500 : 200,
        next() % 5000, next(), next());
    for (int s = 0; s < 50; ++s) {
      if (s != 0) out += ',';
      add_span(out, n, s, start);
    }
    out += R"(],"logs":[)";
    for (int l = 0; l < 10; ++l) {
      if (l != 0) out += ',';
      out += fmt::format(
          R"({{"time":{},"level":"{}","logger":"shop.orders","message":"processed order {} for customer {} in {} ms",)"
          R"("attrs":{{"order_id":{},"thread":"MainThread"}}}})",
          start + 1000 * l, l == 9 ? "warning" : "info", next() % 100000, next() % 5000, next() % 300, next() % 100000);
    }
    out += R"(],"errors":[],"links":[],"issues":[)";
    out += fmt::format(
        R"({{"fingerprint":"{:016x}","fingerprint_version":1,"kind":"n+1","title":"N+1 query on shop_orderitem",)"
        R"("culprit":"shop/views.py:88","hint":"Use prefetch_related","count":10,"span_ids":[]}})",
        n % 40);
    if (n % 5 == 0) {
      out += fmt::format(
          R"(,{{"fingerprint":"{:016x}","fingerprint_version":1,"kind":"slow-http","title":"Slow HTTP call",)"
          R"("culprit":null,"hint":null,"count":1,"span_ids":[]}})",
          1000 + n % 7);
    }
    out += "]}";
    return out;
  }

 private:
  std::uint64_t next() {  // xorshift: the same traces on every run
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  void add_span(std::string& out, int n, int s, std::uint64_t start) {
    const std::uint64_t at = start + 200 * static_cast<std::uint64_t>(s);
    const std::string id = fmt::format("{:016x}", next());
    if (s < 10) {  // 10 SQL calls, an N+1 run on one table
      out += fmt::format(
          R"({{"id":"{}","parent_id":"root{}","kind":"sql","name":"SELECT shop_orderitem","start":{},"duration":{},)"
          R"("attrs":{{"db.system":"postgresql","db.vendor":"postgresql","db.namespace":"shop","server.address":"db",)"
          R"("server.port":5432,"db.statement":"SELECT \"shop_orderitem\".\"id\", \"shop_orderitem\".\"sku\" FROM )"
          R"(\"shop_orderitem\" WHERE \"shop_orderitem\".\"order_id\" = %s","db.params_hash":"{:016x}",)"
          R"("code.origin":"shop/views.py:{}"}}}})",
          id, n, at, 300 + next() % 4000, next(), 80 + s % 3);
    } else if (s < 15) {  // 5 Redis commands
      out += fmt::format(
          R"({{"id":"{}","kind":"redis","name":"GET","start":{},"duration":{},)"
          R"("attrs":{{"db.statement":"GET session:{}","redis.key":"session:{}","server.address":"redis","server.port":6379}}}})",
          id, at, 50 + next() % 500, next() % 100000, next() % 100000);
    } else if (s < 18) {  // 3 cache reads
      out += fmt::format(
          R"({{"id":"{}","kind":"cache","name":"get","start":{},"duration":{},)"
          R"("attrs":{{"cache.op":"get","cache.key":"order:{}:summary","cache.hit":{},"cache.system":"redis"}}}})",
          id, at, 50 + next() % 500, next() % 100000, next() % 2 == 0 ? "true" : "false");
    } else if (s < 20) {  // 2 outgoing HTTP calls
      out += fmt::format(
          R"({{"id":"{}","kind":"http.client","name":"POST","start":{},"duration":{},)"
          R"("attrs":{{"http.request.method":"POST","url.full":"https://payments.example.com/v2/charges/{}",)"
          R"("server.address":"payments.example.com","server.port":443,"url.scheme":"https","w3c.span_id":"{:016x}"}}}})",
          id, at, 10000 + next() % 90000, next() % 1000000, next());
    } else if (with_mails_ && s == 20) {
      out += fmt::format(
          R"({{"id":"{}","kind":"mail","name":"send_mail","start":{},"duration":{},)"
          R"("attrs":{{"mail.subject":"Order {} confirmed","mail.from":"shop@example.com",)"
          R"("mail.to":["customer{}@example.com"],"mail.sent":{},"mail.html":"<p>Thanks</p>"}}}})",
          id, at, 1000 + next() % 5000, n, next() % 5000, n % 10 == 0 ? "false" : "true");
    } else {  // 30 spans of the application's own work
      out += fmt::format(
          R"({{"id":"{}","kind":"{}","name":"render order_detail.html part {}","start":{},"duration":{},)"
          R"("attrs":{{"code.function":"render","code.lineno":{}}}}})",
          id, s % 2 == 0 ? "template" : "function", s, at, 100 + next() % 1000, 100 + s);
    }
  }

  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  bool with_mails_ = false;
};

}  // namespace qb::bench
