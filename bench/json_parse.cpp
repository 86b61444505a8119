// Throughput of the JSON core on a batch payload shaped like SDK traffic, beside simdjson's DOM
// parse of the same bytes in the same run. Figures are MB/s, best of several rounds.
//
//   first pass   array_elements: syntax check and element ranges (batch decoding's first pass)
//   walk         first pass, then each element pulled field by field with a fresh Reader, every
//                string copied, every number converted and each "attrs" built into a Value (what
//                reading typed records costs)
//   parse        the whole payload built into a Value
//
// Target: the walk at >= 0.4 of simdjson's DOM parse.

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

std::string make_payload(int traces) {
  std::string p = "[";
  for (int t = 0; t < traces; ++t) {
    if (t) p += ",\n";
    p += R"({"id":"01HZX3V4K2Q8W9E7R6T5Y4U3I)" + std::to_string(t) +
         R"(","kind":"http","name":"GET /api/orders/{id}","start":1733990000000000,"duration":18250,)"
         R"("status":"ok","attrs":{"http.method":"GET","http.status_code":200,"user.id":"u-4411",)"
         R"("ratio":0.375,"tags":["a","b"]},"spans":[)";
    for (int s = 0; s < 12; ++s) {
      if (s) p += ',';
      p += R"({"id":"s)" + std::to_string(s) + R"(","parent_id":"s0","kind":"sql","name":"SELECT",)"
           R"("start":1733990000001)" + std::to_string(100 + s) + R"(,"duration":)" + std::to_string(250 + 7 * s) +
           R"(,"status":"ok","attrs":{"db.statement":"SELECT \"o\".\"id\", o.total FROM orders o WHERE o.user_id = $1 AND o.state <> 'gone' LIMIT 50",)"
           R"("db.rows":)" + std::to_string(s * 3) + R"(,"code.lineno":118,"code.filepath":"app/orders/repository.py","cached":false}})";
    }
    p += R"(],"logs":[{"time":1733990000002000,"level":"INFO","logger":"app.orders","message":"loaded orders for user \u00e9","attrs":{}}],)"
         R"("errors":[],"links":[],"issues":[]})";
  }
  p += "]";
  return p;
}

// Pulls one value with the typed-reading calls, copying what a record would keep.
bool walk(qb::json::Reader& r, std::string& sink, long& numbers) {
  using qb::json::Token;
  switch (r.peek()) {
    case Token::kObject: {
      if (!r.begin_object()) return false;
      std::string_view key;
      while (r.next_member(key)) {
        if (key == "attrs") {  // records keep attribute maps as Values
          qb::json::Value attrs;
          if (!r.read_value(attrs)) return false;
          numbers += static_cast<long>(attrs.as_object()->size());
          continue;
        }
        sink.assign(key);
        if (!walk(r, sink, numbers)) return false;
      }
      return r.ok();
    }
    case Token::kArray:
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        if (!walk(r, sink, numbers)) return false;
      }
      return r.ok();
    case Token::kString:
      return r.read_string(sink);
    case Token::kNumber: {
      qb::json::Number n;
      if (!r.read_number(n)) return false;
      numbers += static_cast<long>(n.u) + n.i;
      return true;
    }
    default:
      return r.skip_value();
  }
}

template <class F>
double best_mb_per_s(const std::string& payload, int rounds, F run) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::max(best, static_cast<double>(payload.size()) / dt.count() / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";  // "first" or "walk": just that work, for profiling
  const std::string payload = make_payload(2000);
  const int rounds = 15;
  std::size_t check = 0;

  if (only == "first") {
    std::size_t n = 0;
    for (int i = 0; i < 100; ++i) n += qb::json::array_elements(payload)->size();
    return n == 42;
  }
  if (only == "walk") {
    std::string sink;
    long numbers = 0;
    for (int i = 0; i < 30; ++i) {
      auto elements = qb::json::array_elements(payload);
      if (!elements) std::abort();
      for (std::string_view e : *elements) {
        qb::json::Reader r(e);
        if (!walk(r, sink, numbers) || !r.finish()) std::abort();
      }
    }
    return numbers == 42;
  }

  simdjson::dom::parser parser;
  const simdjson::padded_string padded(payload);
  const double simd = best_mb_per_s(payload, rounds, [&] {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) std::abort();
    check += simdjson::dom::array(doc).size();
  });

  const double first = best_mb_per_s(payload, rounds, [&] {
    auto elements = qb::json::array_elements(payload);
    if (!elements) std::abort();
    check += elements->size();
  });

  std::string sink;
  long numbers = 0;
  const double walked = best_mb_per_s(payload, rounds, [&] {
    auto elements = qb::json::array_elements(payload);
    if (!elements) std::abort();
    for (std::string_view e : *elements) {
      qb::json::Reader r(e);
      if (!walk(r, sink, numbers) || !r.finish()) std::abort();
    }
    check += elements->size();
  });

  const double parsed = best_mb_per_s(payload, rounds, [&] {
    auto v = qb::json::parse(payload);
    if (!v) std::abort();
    check += v->as_array()->size();
  });

  std::printf("payload %.1f MB (check %zu %ld)\n", static_cast<double>(payload.size()) / 1e6, check, numbers);
  std::printf("simdjson DOM parse  %8.0f MB/s  (baseline)\n", simd);
  std::printf("first pass          %8.0f MB/s  ratio %.2f\n", first, first / simd);
  std::printf("first pass + walk   %8.0f MB/s  ratio %.2f\n", walked, walked / simd);
  std::printf("parse to Value      %8.0f MB/s  ratio %.2f\n", parsed, parsed / simd);
}
