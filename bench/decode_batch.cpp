// Throughput of decode_batch on a realistic frame, against simdjson's DOM parse of the same bytes
// measured in the same run. decode_batch does more than a DOM parse (two passes, typed records,
// attribute values built, every element copied into its text), so the ratio, not the absolute
// figure, is what to watch: the target is at least 0.4 of simdjson.
//
// Usage: bench_decode_batch [seconds per side, default 2]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "protocol/decode_batch.hpp"

namespace {

using qb::protocol::decode_batch;

// A deterministic stand-in for an SDK's frame: web requests of ~50 spans (SQL with statements and
// parameters, outgoing HTTP, cache), a few logs, and one failed request in eight with a stack.
class PayloadBuilder {
 public:
  // The size is tested before each trace, so the payload ends with a whole trace and overshoots
  // the target a little. A target of 0 or 1 gives an empty array. The generator is not reset here,
  // so a second call on the same object gives different values.
  std::string build(std::size_t target_bytes) {
    out_ = "[";
    for (int trace = 0; out_.size() < target_bytes; ++trace) {
      if (trace != 0) out_ += ',';
      add_trace(trace);
    }
    out_ += ']';
    return out_;
  }

 private:
  std::uint64_t next() {  // xorshift: the same payload on every run
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // The trace number sits above 20 random bits, so ids of different traces cannot collide and they
  // sort by n. For n = 3 the number lies between 0x300000 and 0x3FFFFF.
  std::string id(int n) { return fmt::format("01JB{:022X}", (static_cast<std::uint64_t>(n) << 20) ^ (next() & 0xFFFFF)); }

  void add_trace(int n) {
    const std::uint64_t start = 1730000000000000 + static_cast<std::uint64_t>(n) * 100000;
    // Traces 3, 11, 19 and so on fail. The flag has to drive the status, the HTTP code, the last
    // log's level and the error entry together.
    const bool failed = n % 8 == 3;
    out_ += fmt::format(
        R"({{"id":"{}","kind":"http","name":"GET /api/orders/{{order_id}}","start":{},"duration":{},"status":"{}",)",
        id(n), start, 20000 + next() % 80000, failed ? "error" : "ok");
    out_ += fmt::format(
        R"("attrs":{{"http.method":"GET","http.route":"/api/orders/{{order_id}}","http.target":"/api/orders/{}?expand=items",)"
        R"("http.status_code":{},"http.user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36",)"
        R"("user.id":{},"user.email":"user{}@example.com","server.address":"shop.internal","code.origin":"shop/views.py:88"}},)",
        next() % 100000, failed ? 500 : 200, next() % 5000, n);
    out_ += R"("spans":[)";
    // The remainder of s by 5 picks the kind, which makes 30 SQL, 10 HTTP and 10 cache spans per
    // trace.
    for (int s = 0; s < 50; ++s) {
      if (s != 0) out_ += ',';
      add_span(n, s, start);
    }
    out_ += R"(],"logs":[)";
    for (int l = 0; l < 4; ++l) {
      if (l != 0) out_ += ',';
      out_ += fmt::format(
          R"({{"time":{},"level":"{}","logger":"shop.orders","message":"processed order {} for customer {} in {} ms",)"
          R"("exception":null,"attrs":{{"extra.order_id":{},"thread":"MainThread"}}}})",
          start + 1000 * l, l == 3 && failed ? "ERROR" : "INFO", next() % 100000, next() % 5000, next() % 300,
          next() % 100000);
    }
    out_ += R"(],"errors":[)";
    if (failed) add_error(start);
    out_ += R"(],"links":[],"issues":[]})";
  }

  void add_span(int n, int s, std::uint64_t start) {
    const std::uint64_t at = start + 200 * static_cast<std::uint64_t>(s);
    const std::string span_id = fmt::format("{:016x}", next());
    switch (s % 5) {
      case 0:
      case 1:
      case 2:
        // The raw literal keeps the backslashes, so the decoder meets escaped quotes in the
        // statement, and db.params gives it an array of mixed types.
        out_ += fmt::format(
            R"({{"id":"{}","parent_id":"root{}","kind":"sql","name":"SELECT shop_orderitem","start":{},"duration":{},)"
            R"("attrs":{{"db.system":"postgresql","db.name":"shop","db.statement":"SELECT \"shop_orderitem\".\"id\", )"
            R"(\"shop_orderitem\".\"order_id\", \"shop_orderitem\".\"sku\", \"shop_orderitem\".\"quantity\" FROM )"
            R"(\"shop_orderitem\" WHERE \"shop_orderitem\".\"order_id\" = %s ORDER BY \"shop_orderitem\".\"id\" ASC",)"
            R"("db.params":[{},"{}"],"db.rows":{},"code.function":"get_items","code.lineno":{}}}}})",
            span_id, n, at, 300 + next() % 4000, next() % 100000, "sku-" + std::to_string(next() % 1000),
            next() % 40, 100 + s);
        break;
      case 3:
        out_ += fmt::format(
            R"({{"id":"{}","parent_id":"root{}","kind":"http.client","name":"POST payments.example.com","start":{},)"
            R"("duration":{},"status":"ok","attrs":{{"http.method":"POST","http.url":"https://payments.example.com/v2/charges/{}",)"
            R"("http.status_code":201,"http.response_content_length":{},"net.peer.name":"payments.example.com"}}}})",
            span_id, n, at, 10000 + next() % 90000, next() % 1000000, next() % 20000);
        break;
      default:
        out_ += fmt::format(
            R"({{"id":"{}","parent_id":null,"kind":"cache","name":"GET","start":{},"duration":{},)"
            R"("attrs":{{"cache.key":"order:{}:summary","cache.hit":{},"db.system":"redis"}}}})",
            span_id, at, 50 + next() % 500, next() % 100000, next() % 2 == 0 ? "true" : "false");
    }
  }

  void add_error(std::uint64_t start) {
    // The `j` delimiter is needed because the message contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    out_ += fmt::format(
        R"j({{"time":{},"type":"PaymentDeclined","message":"card declined: insufficient funds (code 51)","handled":false,)j"
        R"("span_id":"s3","frames":[)",
        start + 5000);
    // Frames 5 to 11 count as in_app. Each lineno is two above context_start, so it points at the
    // third of the four context lines.
    for (int f = 0; f < 12; ++f) {
      if (f != 0) out_ += ',';
      out_ += fmt::format(
          R"({{"filename":"shop/payments/{}.py","lineno":{},"function":"charge_{}","module":"shop.payments","in_app":{},)"
          R"j("context_start":{},"context":["    try:","        result = client.charge(order.total)","    except Declined as e:",)j"
          R"("        raise PaymentDeclined(e.code) from e"],"locals":{{"order":"<Order 123>","attempt":{},"total":12.5}}}})",
          f % 3 == 0 ? "client" : "service", 40 + f, f, f > 4 ? "true" : "false", 38 + f, f);
    }
    // This literal does not go through fmt, so its braces are single, unlike those in the
    // formatted pieces.
    out_ += R"(],"chain":[{"relation":"cause","type":"Declined","message":"51","frames":[]}]})";
  }

  std::string out_;
  // Must not be zero, because xorshift would then return zero for ever.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Returns the mean wall time of one run. The clock is read after each run, so the last one may
// pass the budget: runs of 0.6 s against 2 s stop after the fourth and give 2.4 / 4.
template <class F>
double seconds_per_run(F&& run, double budget_seconds) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) run();  // warm caches and the allocator
  std::size_t runs = 0;
  const auto begin = Clock::now();
  auto now = begin;
  // Running before testing guarantees at least one counted run, so the division below is never by
  // zero, even with a budget of 0.
  do {
    run();
    ++runs;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - begin).count() < budget_seconds);
  return std::chrono::duration<double>(now - begin).count() / static_cast<double>(runs);
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, in which case each side is timed over a single run
  // after its warm-up.
  const double budget = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string payload = PayloadBuilder().build(1 << 20);

  // Decoding once up front lets the timed loop use the result without a check, and supplies the
  // trace count for the report.
  auto check = decode_batch(payload);
  if (!check) {
    std::fprintf(stderr, "payload does not decode: %s\n", check.error().message.c_str());
    return 1;
  }
  const std::size_t traces = check->size();

  // Both loops add to this and the exit code reads it, so the compiler cannot discard the measured
  // work as unused.
  std::size_t sink = 0;
  const double ours = seconds_per_run(
      [&] {
        // The result is destroyed inside the lambda, so freeing the records is part of the
        // measured time.
        auto r = decode_batch(payload);
        sink += r->size();
      },
      budget);

  // The parser lives outside the lambda and reuses its buffers from run to run.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input and so needs a padded copy. Making it here keeps the
  // copying out of the baseline.
  const simdjson::padded_string padded(payload);
  if (parser.parse(padded).error()) {
    std::fprintf(stderr, "simdjson refuses the payload\n");
    return 1;
  }
  const double baseline = seconds_per_run(
      [&] {
        simdjson::dom::element doc;
        if (parser.parse(padded).get(doc) == simdjson::SUCCESS) sink += doc.is_array();
      },
      budget);

  // A megabyte is 1,000,000 bytes here, so the 1 MiB target counts as about 1.05.
  const double mb = static_cast<double>(payload.size()) / 1e6;
  std::printf("payload: %zu bytes, %zu traces\n", payload.size(), traces);
  std::printf("decode_batch:         %8.1f MB/s (%.3f ms per batch)\n", mb / ours, ours * 1e3);
  std::printf("simdjson dom::parse:  %8.1f MB/s (%.3f ms per batch)\n", mb / baseline, baseline * 1e3);
  // Both values are times, so the throughput ratio is the baseline over ours: 2 ms for
  // decode_batch against 1 ms for simdjson gives 0.5.
  std::printf("ratio decode_batch / simdjson: %.3f (target >= 0.4)\n", baseline / ours);
  return sink == 0 ? 1 : 0;
}
