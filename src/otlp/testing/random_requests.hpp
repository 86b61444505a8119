#pragma once
// Export requests of every shape the receiver reads, drawn from a seeded generator: for tests that
// compare whole documents and error answers with the ones recorded before a change.
//
// The spans of a few traces meet across requests; their attributes use the keys that decide a
// document's kind, name and attributes, with values of every kind (nested arrays and key-value
// lists, bytes, non-finite doubles, texts that need escaping); ids come in wrong lengths, parents
// in every form (missing, all zero, short, remote, cycles). The protobuf form also carries what only
// the wire can say: repeated nested messages that merge, alternatives that replace one another,
// unlisted fields and groups. The JSON form mixes camelCase and snake_case, numbers as texts, enum
// names, and members of the wrong type. Damaged bodies (cut short, a byte changed, a text that is
// not UTF-8) give the error answers.
//
// Every draw happens in a statement of its own, so that the sequence does not depend on the
// compiler's order of evaluating arguments: a seed gives the same requests everywhere.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "otlp/records.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace qb::otlp::testing {

class RandomRequests {
 public:
  explicit RandomRequests(std::uint64_t seed) : random_(seed) {}

  // One request as records.
  ExportTraceServiceRequest records() {
    ExportTraceServiceRequest out;
    const int resources = 1 + pick(3);
    for (int r = 0; r < resources; ++r) {
      ResourceSpans& rs = out.resource_spans.emplace_back();
      if (pick(8) != 0) rs.resource = Resource{resource_attributes()};
      const int scopes = pick(3);
      for (int s = 0; s < scopes; ++s) {
        ScopeSpans& ss = rs.scope_spans.emplace_back();
        if (pick(3) != 0) ss.scope = InstrumentationScope{one_of({"", "django", "quote\"scope", "spring"}), "1.0"};
        const int spans = pick(7);
        for (int i = 0; i < spans; ++i) ss.spans.push_back(span());
      }
    }
    return out;
  }

  // One request as protobuf bytes: the records, with wire-only quirks spliced into some spans.
  std::string protobuf() {
    const ExportTraceServiceRequest request = records();
    std::string out;
    for (const ResourceSpans& rs : request.resource_spans) {
      std::string inner;
      for (const ScopeSpans& ss : rs.scope_spans) {
        std::string scope_inner;
        for (const OtlpSpan& s : ss.spans) {
          std::string message = encode(s);
          message += quirks();
          scope_inner += len_field(2, message);
        }
        // The scope after its spans: the wire does not order fields.
        if (ss.scope) scope_inner += len_field(1, len_field(1, ss.scope->name) + len_field(2, ss.scope->version));
        inner += len_field(2, scope_inner);
      }
      if (rs.resource) {
        // A repeated resource merges into one: its attributes are split between two occurrences.
        const std::vector<KeyValue>& a = rs.resource->attributes;
        const auto half = static_cast<std::ptrdiff_t>(a.size() / 2);
        inner += len_field(1, encode_attributes(1, {a.begin(), a.begin() + half}));
        inner += len_field(1, encode_attributes(1, {a.begin() + half, a.end()}));
      }
      out += len_field(1, inner);
    }
    if (pick(3) == 0) out += len_field(2, "an unlisted field of the request");
    return out;
  }

  // One request as OTLP/JSON text.
  std::string json() {
    const ExportTraceServiceRequest request = records();
    std::string out = pick(5) == 0 ? R"({"resource_spans":[)" : R"({"resourceSpans":[)";
    for (std::size_t r = 0; r < request.resource_spans.size(); ++r) {
      const ResourceSpans& rs = request.resource_spans[r];
      if (r != 0) out += ',';
      out += '{';
      if (rs.resource) out += R"("resource":{"attributes":)" + json_attributes(rs.resource->attributes) + "},";
      out += name("scopeSpans", "scope_spans");
      out += ":[";
      for (std::size_t s = 0; s < rs.scope_spans.size(); ++s) {
        const ScopeSpans& ss = rs.scope_spans[s];
        if (s != 0) out += ',';
        out += '{';
        if (ss.scope) out += fmt::format(R"("scope":{{"name":{},"version":"1"}},)", quoted(ss.scope->name));
        out += R"("spans":[)";
        for (std::size_t i = 0; i < ss.spans.size(); ++i) {
          if (i != 0) out += ',';
          out += json_span(ss.spans[i]);
        }
        out += "]}";
      }
      out += "]}";
    }
    if (pick(6) == 0) out += R"(,0)";
    out += "]}";
    return out;
  }

  // The body, mostly as it is, else damaged: cut short, or one byte changed (which may break a
  // varint, a length, a key or the UTF-8 of a text).
  std::string maybe_damaged(std::string body) {
    switch (pick(8)) {
      case 0:
        if (!body.empty()) body.resize(static_cast<std::size_t>(pick(static_cast<int>(body.size()))));
        break;
      case 1:
        if (!body.empty()) {
          const auto at = static_cast<std::size_t>(pick(static_cast<int>(body.size())));
          body[at] = static_cast<char>(pick(256));
        }
        break;
      default: break;
    }
    return body;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  template <class T>
  T one_of(std::initializer_list<T> items) {
    return items.begin()[pick(static_cast<int>(items.size()))];
  }
  std::string one_of(std::initializer_list<const char*> items) { return one_of<const char*>(items); }

  static std::string be8(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
    return out;
  }

  std::vector<KeyValue> resource_attributes() {
    std::vector<KeyValue> out;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) {
      KeyValue& kv = out.emplace_back();
      kv.key = one_of({"service.name", "service.name", "service.version", "telemetry.sdk.language",
                       "process.runtime.name", "process.runtime.version", "host.name"});
      if (kv.key == "service.name" && pick(4) != 0) {
        kv.value = AnyValue{one_of({"shop", "worker", "shop"})};
      } else {
        kv.value = maybe_value(0);
      }
    }
    return out;
  }

  std::optional<AnyValue> maybe_value(int depth) {
    if (pick(12) == 0) return std::nullopt;
    return value(depth);
  }

  AnyValue value(int depth) {
    switch (pick(depth < 6 ? 12 : 9)) {
      case 0: return AnyValue{};
      case 1: return AnyValue{pick(2) == 0};
      case 2:
        return AnyValue{
            one_of<std::int64_t>({0, 42, -7, 200, 500, 503, 9092, std::numeric_limits<std::int64_t>::min()})};
      case 3:
        return AnyValue{one_of<double>({0.25, -0.0, 503.0, 1e300, 1.5e-7, 100.0, NAN, INFINITY, -INFINITY, 12.34})};
      case 4:
        return AnyValue{BytesValue{std::string(one_of({std::string_view(""), std::string_view("\x00\xff", 2),
                                                       std::string_view("\x10\x11\x12\x13\x14\x15\x16\x17")}))}};
      case 5:
      case 6:
      case 7:
      case 8:
        return AnyValue{one_of({"GET", "POST", "process", "receive", "Process", "/users/{id}", "/login?next=/home", "",
                                "shop.Cart", "Add", "grpc", "kafka", "orders", "app/views.py", "index",
                                "tab\there \"quoted\" back\\slash", "\x01\x1f ctl", "caf\xc3\xa9 \xe2\x82\xac",
                                "a/b?c?d", "http.route", "a text long enough for a whole sixteen-byte step \"and\" more"})};
      case 9:
      case 10: {
        ArrayValue a;
        const int n = pick(4);
        for (int i = 0; i < n; ++i) a.values.push_back(value(depth + 1));
        return AnyValue{std::move(a)};
      }
      default: {
        KeyValueList l;
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          KeyValue& kv = l.values.emplace_back();
          kv.key = one_of({"b", "a", "ab", "a", "\"k\""});
          kv.value = maybe_value(depth + 1);
        }
        return AnyValue{std::move(l)};
      }
    }
  }

  std::vector<KeyValue> span_attributes() {
    static constexpr const char* kKeys[] = {
        "http.request.method", "http.method", "http.route", "url.path", "http.target", "rpc.system", "rpc.service",
        "rpc.method", "rpc.grpc.status_code", "messaging.system", "messaging.operation.type", "messaging.operation",
        "messaging.destination.name", "messaging.source.name", "server.address", "server.port", "enduser.id",
        "user.id", "http.response.status_code", "http.status_code", "code.file.path", "code.filepath",
        "code.line.number", "code.lineno", "code.function.name", "code.function", "code.origin", "w3c.span_id",
        "otel.span_kind", "otel.scope", "db.statement", "a", "\"quoted\"", "caf\xc3\xa9", "zz.last"};
    std::vector<KeyValue> out;
    const int n = pick(10);
    for (int i = 0; i < n; ++i) {
      KeyValue& kv = out.emplace_back();
      kv.key = kKeys[pick(static_cast<int>(std::size(kKeys)))];
      // Values that the document rules look for, more often than chance would give them.
      if (pick(2) == 0) {
        if (kv.key.find("method") != std::string::npos) {
          kv.value = AnyValue{one_of({"GET", "POST"})};
          continue;
        }
        if (kv.key.find("status_code") != std::string::npos || kv.key.ends_with("lineno") ||
            kv.key.ends_with("number")) {
          kv.value = AnyValue{one_of<std::int64_t>({200, 503, 42, -7})};
          continue;
        }
      }
      kv.value = maybe_value(0);
    }
    return out;
  }

  OtlpSpan span() {
    OtlpSpan s;
    const auto trace = 1 + static_cast<std::uint64_t>(pick(4));
    if (pick(30) == 0) {
      s.trace_id = (be8(0xabcdef00 + trace) + be8(trace * 77)).substr(0, 15);
    } else {
      s.trace_id = be8(0xabcdef00 + trace) + be8(trace * 77);
    }
    const auto id = static_cast<std::uint64_t>(pick(12));
    s.span_id = pick(30) == 0 ? std::string("\x01\x02\x03\x04") : be8(id);
    switch (pick(9)) {
      case 0: break;  // no parent
      case 1: s.parent_span_id = be8(0); break;
      case 2: s.parent_span_id = std::string("\x00\x00\x02", 3); break;
      case 3: s.parent_span_id = std::string(3, '\0'); break;
      case 4: s.parent_span_id = be8(1000 + id); break;  // never arrives
      default: s.parent_span_id = be8(static_cast<std::uint64_t>(pick(12)));  // may arrive, may be a cycle
    }
    s.name = one_of({"GET /orders", "SELECT shop", "span \"quoted\"", "", "process order", "caf\xc3\xa9"});
    s.kind = one_of<std::int32_t>({0, 1, 2, 2, 3, 3, 4, 5, 9, -1});
    s.start_time_unix_nano = one_of<std::uint64_t>({0, 1999, 1733990400000000000ULL, 1733990400000000000ULL,
                                                    1733990400001000000ULL, std::numeric_limits<std::uint64_t>::max()});
    s.end_time_unix_nano = s.start_time_unix_nano + one_of<std::uint64_t>({0, 999, 182500000, 5000000});
    if (pick(10) == 0) s.end_time_unix_nano = 5;
    s.attributes = span_attributes();
    const int events = pick(3);
    for (int e = 0; e < events; ++e) {
      Event& event = s.events.emplace_back();
      event.time_unix_nano = one_of<std::uint64_t>({0, 1999, 1733990400100000000ULL});
      event.name = one_of({"exception", "exception", "Exception", "log"});
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        KeyValue& kv = event.attributes.emplace_back();
        kv.key = one_of({"exception.type", "exception.message", "exception.stacktrace"});
        kv.value = maybe_value(4);
      }
    }
    if (pick(2) == 0) {
      Status& status = s.status.emplace();
      status.message = one_of({"", "boom"});
      status.code = one_of<std::int32_t>({0, 1, 2, 2, 7});
    }
    s.flags = one_of<std::uint32_t>({0, 0, 0x100, 0x200, 0x300, 0x301});
    return s;
  }

  // Fields appended to a span's message: the wire merges or replaces them into what came before.
  std::string quirks() {
    std::string out;
    const int n = pick(4) == 0 ? 1 + pick(3) : 0;
    for (int i = 0; i < n; ++i) {
      switch (pick(8)) {
        case 0: out += len_field(15, varint_field(3, 2)); break;  // a second status: merged, code now 2
        case 1: out += varint_field(6, 5); break;                  // the kind again: the last counts
        case 2: out += len_field(5, "renamed"); break;
        case 3:  // one attribute whose value comes twice: a text replaced by an integer
          out += len_field(9, len_field(1, "http.status_code") + len_field(2, len_field(1, "x")) +
                                  len_field(2, varint_field(3, 504)));
          break;
        case 4:  // two arrays in one value: merged
          out += len_field(9, len_field(1, "list") + len_field(2, len_field(5, len_field(1, len_field(1, "a")))) +
                                  len_field(2, len_field(5, len_field(1, varint_field(2, 1)))));
          break;
        case 5: out += len_field(3, "tracestate=1") + len_field(13, "\xff\xfe links are skipped"); break;
        case 6: out += key(20, kStartGroup) + varint_field(1, 7) + key(20, kEndGroup); break;
        default: out += len_field(4, be8(static_cast<std::uint64_t>(pick(12))));  // a new parent
      }
    }
    return out;
  }

  std::string name(std::string_view camel, std::string_view snake) {
    return fmt::format("\"{}\"", pick(4) == 0 ? snake : camel);
  }
  static std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        out += fmt::format("\\u{:04x}", u);
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      out += pick(4) == 0 ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
    }
    return out;
  }
  std::string number(std::uint64_t v) { return pick(2) == 0 ? fmt::format("\"{}\"", v) : fmt::format("{}", v); }

  std::string json_value(const AnyValue& value) {
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return "{}";
          } else if constexpr (std::is_same_v<T, std::string>) {
            const std::string member = name("stringValue", "string_value");
            return fmt::format("{{{}:{}}}", member, quoted(v));
          } else if constexpr (std::is_same_v<T, bool>) {
            const std::string member = name("boolValue", "bool_value");
            return fmt::format("{{{}:{}}}", member, v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return pick(2) == 0 ? fmt::format(R"({{"intValue":"{}"}})", v) : fmt::format(R"({{"intValue":{}}})", v);
          } else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return R"({"doubleValue":"NaN","boolValue":true})";
            return fmt::format(R"({{"doubleValue":{}}})", v);
          } else if constexpr (std::is_same_v<T, ArrayValue>) {
            std::string out = "{" + name("arrayValue", "array_value");
            out += ":{\"values\":[";
            for (std::size_t i = 0; i < v.values.size(); ++i) {
              if (i != 0) out += ',';
              out += json_value(v.values[i]);
            }
            return out + "]}}";
          } else if constexpr (std::is_same_v<T, KeyValueList>) {
            std::string out = "{" + name("kvlistValue", "kvlist_value");
            out += ":{\"values\":";
            out += json_attributes(v.values);
            return out + "}}";
          } else {
            return fmt::format(R"({{"bytesValue":{}}})", quoted(hex(v.bytes)));
          }
        },
        value.value);
  }
  std::string json_attributes(const std::vector<KeyValue>& attributes) {
    if (attributes.empty() && pick(4) == 0) return "null";
    std::string out = "[";
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i != 0) out += ',';
      out += "{\"key\":" + quoted(attributes[i].key);
      if (attributes[i].value) out += ",\"value\":" + json_value(*attributes[i].value);
      out += '}';
    }
    return out + "]";
  }
  // One "name":value member, the name camelCase or snake_case.
  void json_member(std::string& out, std::string_view camel, std::string_view snake, std::string_view value) {
    out += name(camel, snake);
    out += ':';
    out += value;
    out += ',';
  }
  std::string json_span(const OtlpSpan& s) {
    std::string out = "{";
    json_member(out, "traceId", "trace_id", '"' + hex(s.trace_id) + '"');
    json_member(out, "spanId", "span_id", '"' + hex(s.span_id) + '"');
    if (!s.parent_span_id.empty()) json_member(out, "parentSpanId", "parent_span_id", '"' + hex(s.parent_span_id) + '"');
    out += "\"name\":" + quoted(s.name) + ",";
    static constexpr const char* kKinds[] = {"SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER",
                                             "SPAN_KIND_CLIENT", "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER"};
    if (s.kind >= 0 && s.kind <= 5 && pick(2) == 0) {
      out += fmt::format(R"("kind":"{}",)", kKinds[s.kind]);
    } else {
      out += fmt::format(R"("kind":{},)", s.kind);
    }
    json_member(out, "startTimeUnixNano", "start_time_unix_nano", number(s.start_time_unix_nano));
    json_member(out, "endTimeUnixNano", "end_time_unix_nano", number(s.end_time_unix_nano));
    out += "\"attributes\":" + json_attributes(s.attributes) + ",";
    out += "\"events\":[";
    for (std::size_t e = 0; e < s.events.size(); ++e) {
      const Event& event = s.events[e];
      if (e != 0) out += ',';
      out += '{';
      json_member(out, "timeUnixNano", "time_unix_nano", number(event.time_unix_nano));
      out += "\"name\":" + quoted(event.name);
      out += ",\"attributes\":" + json_attributes(event.attributes) + "}";
    }
    out += "]";
    if (s.status) {
      if (s.status->code == 2 && pick(2) == 0) {
        out += fmt::format(R"(,"status":{{"code":"STATUS_CODE_ERROR","message":{}}})", quoted(s.status->message));
      } else {
        out += fmt::format(R"(,"status":{{"code":{},"message":{}}})", s.status->code, quoted(s.status->message));
      }
    }
    if (s.flags != 0) out += ",\"flags\":" + number(s.flags);
    return out + "}";
  }

  std::mt19937_64 random_;
};

}  // namespace qb::otlp::testing
