/*
 * Checks whole trace documents and single span entries built from hand-made spans. A SpanSpec
 * describes a span, record passes it through the held-span helper into its stored form, and
 * document files the records by id and builds the trace with the first one as root. field then
 * reads one member as compact JSON for the comparison. Tables hold the rules that need only one
 * span, and a longer test lays out small trees of spans to check order, parents and errors.
 */
#include "otlp/assemble/build_trace.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "otlp/assemble/attribute_value.hpp"
#include "otlp/assemble/span_entry.hpp"
#include "otlp/testing/held_spans.hpp"

namespace qb::otlp {
namespace {

// The length is explicit because the first byte is zero. Every byte differs, so a swapped half or
// byte order shows up in the expected ids.
const std::string kTrace("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
// Must stay below kTrace: globals of one source file are initialised in the order they are
// written.
const Uint128 kTraceId = read_u128(kTrace);

std::string id_bytes(std::uint64_t id) {
  std::string out(8, '\0');
  // Most significant byte first: i = 0 shifts by 56 and takes the top byte, i = 7 shifts by 0, so
  // id 1 becomes seven zero bytes and 01.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(id >> (56 - 8 * i));
  return out;
}

AnyValue text(std::string s) { return AnyValue{std::move(s)}; }
AnyValue integer(std::int64_t i) { return AnyValue{i}; }

// The defaults describe a server span without a parent. Cases set only the fields they test with
// designated initialisers, which C++ accepts in declaration order only, so reordering the fields
// breaks them.
struct SpanSpec {
  std::uint64_t id = 0x1011121314151617;
  std::optional<std::uint64_t> parent;  // absent: no parent id
  std::int32_t kind = 2;
  std::vector<KeyValue> attributes;
  std::uint64_t start = 1733990400000000000;
  // 182,500,000 ns after the start, which the documents show as a duration of 182500 microseconds.
  std::uint64_t end = 1733990400182500000;
  std::optional<Status> status;
  std::vector<Event> events;
  std::string parent_bytes;  // used when `parent` is absent
};

// The span name is fixed, so a document called "span name" has fallen back to the root's own name.
// The default resource names the service shop; a test of resource rules passes its own list.
DecodedSpans::Span record(const SpanSpec& s, std::vector<KeyValue> resource = {KeyValue{"service.name", text("shop")}},
                          std::string scope = "django") {
  OtlpSpan span;
  span.trace_id = kTrace;
  span.span_id = id_bytes(s.id);
  span.parent_span_id = s.parent ? id_bytes(*s.parent) : s.parent_bytes;
  span.name = "span name";
  span.kind = s.kind;
  span.start_time_unix_nano = s.start;
  span.end_time_unix_nano = s.end;
  span.attributes = s.attributes;
  span.events = s.events;
  span.status = s.status;
  return testing::held_span(span, scope, resource);
}

// The document of a trace made of these spans, the first being the local root and all in its group.
json::Value document(const std::vector<DecodedSpans::Span>& records) {
  SpanMap spans;
  std::vector<std::uint64_t> group;
  for (const DecodedSpans::Span& r : records) {
    // The group keeps the order of the argument, which the test of equal start times relies on.
    group.push_back(r.span_id);
    spans.emplace(r.span_id, r.record);
  }
  return build_trace(kTraceId, records.front().record, group.front(), group, spans);
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  // A missing member reads (absent) and a member holding null reads null, so a table can tell the
  // two apart; texts come back with their quotes.
  return f != nullptr ? json::to_compact(*f) : "(absent)";
}

TEST(BuildTrace, ChoosesKindRoleAndNameFromTheRoot) {
  struct Case {
    const char* name;
    std::int32_t kind;
    std::vector<KeyValue> attributes;
    std::string want_kind, want_role, want_name;
    std::vector<std::pair<std::string, std::string>> want_attrs;  // compact JSON, "(absent)" for none
  };
  // Several rows set rules against each other. A numeric http.request.method is copied into the
  // attributes as 7, while the name takes the text GET from http.method. With both a method and
  // rpc.system the root is http; it has no target for a name, so the span's own name is used, and
  // http.route falls back to rpc.service. enduser.id wins over user.id although it comes second in
  // the list, and stays a number. Process with a capital is not a known operation, so that root is
  // a command.
  const Case cases[] = {
      {"server with a method and a route", 2,
       {{"http.request.method", text("GET")}, {"http.route", text("/users/{id}")}, {"http.response.status_code", integer(200)}},
       "http", "web", "GET /users/{id}",
       {{"http.method", R"("GET")"}, {"http.route", R"("/users/{id}")"}, {"http.status_code", "200"}}},
      {"server with the older method and a path with a query", 2,
       {{"http.method", text("POST")}, {"url.path", text("/login?next=/home")}}, "http", "web", "POST /login",
       {{"http.path", R"("/login")"}, {"http.route", "(absent)"}}},
      {"server with a method but no target", 2, {{"http.request.method", text("GET")}}, "http", "web", "span name",
       {{"http.method", R"("GET")"}}},
      {"a method that is a number still gets copied", 2,
       {{"http.request.method", integer(7)}, {"http.method", text("GET")}, {"http.target", text("/a?b")}}, "http", "web",
       "GET /a", {{"http.method", "7"}, {"http.path", R"("/a")"}}},
      {"server speaking gRPC", 2,
       {{"rpc.system", text("grpc")}, {"rpc.service", text("shop.Cart")}, {"rpc.method", text("Add")}}, "rpc", "web",
       "shop.Cart/Add", {{"rpc.system", R"("grpc")"}, {"rpc.method", R"("Add")"}}},
      {"gRPC without a method", 2, {{"rpc.system", text("grpc")}, {"rpc.service", text("shop.Cart")}}, "rpc", "web",
       "span name", {}},
      {"a method and rpc.system is HTTP", 2,
       {{"http.request.method", text("GET")}, {"rpc.system", text("grpc")}, {"rpc.service", text("S")}}, "http", "web",
       "span name", {{"http.route", R"("S")"}}},
      {"server that processes messages", 2, {{"messaging.operation.type", text("process")}}, "task", "worker",
       "span name", {}},
      {"consumer", 5,
       {{"messaging.system", text("kafka")}, {"messaging.destination.name", text("orders")}, {"server.port", integer(9092)}},
       "task", "worker", "span name",
       {{"task.system", R"("kafka")"}, {"task.queue", R"("orders")"}, {"messaging.system", R"("kafka")"},
        {"server.port", "9092"}}},
      {"internal root receiving messages", 1, {{"messaging.operation", text("receive")}}, "task", "worker", "span name",
       {}},
      {"operation in other case", 1, {{"messaging.operation.type", text("Process")}}, "command", "command", "span name",
       {}},
      {"publish is a command", 0, {{"messaging.operation.type", text("publish")}}, "command", "command", "span name",
       {}},
      {"a plain server", 2, {}, "http", "web", "span name", {{"http.method", "(absent)"}}},
      {"kind 9 is like unspecified", 9, {}, "command", "command", "span name", {}},
      {"user id from enduser.id", 2, {{"user.id", text("u")}, {"enduser.id", integer(42)}}, "http", "web", "span name",
       {{"user.id", "42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value doc = document({record(SpanSpec{.kind = c.kind, .attributes = c.attributes})});
    EXPECT_EQ(field(doc, "kind"), "\"" + c.want_kind + "\"");
    EXPECT_EQ(field(doc, "name"), "\"" + c.want_name + "\"");
    const json::Value& attrs = *doc.find("attrs");
    EXPECT_EQ(field(attrs, "service.role"), "\"" + c.want_role + "\"");
    EXPECT_EQ(field(attrs, "service.name"), R"("shop")");
    for (const auto& [key, want] : c.want_attrs) EXPECT_EQ(field(attrs, key), want) << key;
  }
}

TEST(BuildTrace, WritesIdsTimesStatusAndTraceContext) {
  const json::Value doc = document({record(SpanSpec{.kind = 2})});
  // The whole text is compared once, so key order and the empty arrays are checked too. The id
  // joins the low half of the trace id with the span id, and `spans` is empty because a server
  // root is not an entry.
  EXPECT_EQ(json::to_compact(doc),
            R"({"attrs":{"service.name":"shop","service.role":"web","w3c.trace_id":"000102030405060708090a0b0c0d0e0f"},)"
            R"("duration":182500,"errors":[],"id":"081450P30D1R7H048J2CA1A5GQ","issues":[],"kind":"http","links":[],)"
            R"("logs":[],"name":"span name","spans":[],"start":1733990400000000,"status":"ok"})");

  struct Case {
    const char* name;
    SpanSpec spec;
    std::vector<KeyValue> resource;
    std::string status, duration, start, parent_hex, version;
  };
  const std::vector<KeyValue> shop{{"service.name", text("shop")}};
  // A status code fails the document only as an integer: 503 does, 503.0 and the text 503 do not.
  // Times lose their fraction: 1,999 ns is 1 microsecond, and an end before the start gives
  // duration 0 and not a negative number. Parent ids keep their length, and one of eight zero
  // bytes counts as no parent. A null service version is kept as null.
  const Case cases[] = {
      {"5xx as an integer fails", SpanSpec{.attributes = {{"http.request.method", text("GET")}, {"http.status_code", integer(503)}}},
       shop, R"("error")", "182500", "1733990400000000", "(absent)", "(absent)"},
      {"5xx as a float does not", SpanSpec{.attributes = {{"http.method", text("GET")}, {"http.status_code", AnyValue{503.0}}}},
       shop, R"("ok")", "182500", "1733990400000000", "(absent)", "(absent)"},
      {"5xx as a text does not", SpanSpec{.attributes = {{"http.status_code", text("503")}}}, shop, R"("ok")", "182500",
       "1733990400000000", "(absent)", "(absent)"},
      {"an error status fails any kind", SpanSpec{.kind = 1, .status = Status{"", 2}}, shop, R"("error")", "182500",
       "1733990400000000", "(absent)", "(absent)"},
      {"an end before the start, a start of 1,999 ns", SpanSpec{.start = 1999, .end = 5}, shop, R"("ok")", "0", "1",
       "(absent)", "(absent)"},
      {"a parent of eight zero bytes", SpanSpec{.parent = 0}, shop, R"("ok")", "182500", "1733990400000000", "(absent)",
       "(absent)"},
      {"a parent of seven zero bytes and 01", SpanSpec{.parent = 1}, shop, R"("ok")", "182500", "1733990400000000",
       R"("0000000000000001")", "(absent)"},
      {"a parent of three bytes", SpanSpec{.parent_bytes = std::string("\x00\x00\x02", 3)}, shop, R"("ok")", "182500",
       "1733990400000000", R"("000002")", "(absent)"},
      {"a null service version; no service name",
       SpanSpec{}, {{"service.version", AnyValue{}}, {"service.name", integer(1)}}, R"("ok")", "182500",
       "1733990400000000", "(absent)", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value d = document({record(c.spec, c.resource)});
    EXPECT_EQ(field(d, "status"), c.status);
    EXPECT_EQ(field(d, "duration"), c.duration);
    EXPECT_EQ(field(d, "start"), c.start);
    EXPECT_EQ(field(*d.find("attrs"), "w3c.parent_span_id"), c.parent_hex);
    EXPECT_EQ(field(*d.find("attrs"), "service.version"), c.version);
  }
  // An empty resource is passed on purpose, as leaving the argument out would bring back the
  // default shop.
  EXPECT_EQ(field(*document({record({}, {})}).find("attrs"), "service.name"), R"("unknown_service")");
}

TEST(BuildTrace, ListsTheGroupsSpansUnderTheRoot) {
  const std::uint64_t root = 1, child = 2, grandchild = 3, orphan = 4;
  // The group lists root, grandchild, child, orphan with starts of 1, 3, 3 and 2 microseconds.
  // Sorting puts the orphan first and must leave the grandchild ahead of its parent, because their
  // starts are equal. Parent 99 belongs to no span of the group.
  const auto doc = document({
      record(SpanSpec{.id = root, .kind = 2, .start = 1000}),
      record(SpanSpec{.id = grandchild, .parent = child, .kind = 3, .start = 3000}),
      record(SpanSpec{.id = child, .parent = root, .kind = 1, .start = 3000,
                      .events = {Event{5000, "exception", {}}, Event{6000, "Exception", {}}}}),
      record(SpanSpec{.id = orphan, .parent = 99, .kind = 1, .start = 2000}),
  });
  const json::Array& spans = *doc.find("spans")->as_array();
  ASSERT_EQ(spans.size(), 3u) << "a server root is the document, not one of its spans";
  // Sorted by start; equal starts keep the group's order.
  EXPECT_EQ(field(spans[0], "id"), "\"" + span_entry_id(kTraceId, orphan) + "\"");
  EXPECT_EQ(field(spans[0], "parent_id"), "\"" + span_entry_id(kTraceId, 99) + "\"") << "a parent outside is named";
  EXPECT_EQ(field(spans[1], "id"), "\"" + span_entry_id(kTraceId, grandchild) + "\"");
  EXPECT_EQ(field(spans[1], "parent_id"), "\"" + span_entry_id(kTraceId, child) + "\"");
  EXPECT_EQ(field(spans[2], "parent_id"), "null") << "children of the root are top-level entries";
  // One record for two events: the name exception is matched with case, so Exception yields none.
  // 5000 ns becomes time 5, and the record names the child because it does not belong to the root.
  EXPECT_EQ(json::to_compact(*doc.find("errors")),
            R"([{"chain":[],"frames":[],"handled":true,"message":"","span_id":")" + span_entry_id(kTraceId, child) +
                R"(","time":5,"type":"Exception"}])");

  // A client root is one of its own entries and keeps its outside parent.
  const auto client = document({record(SpanSpec{.id = root, .parent = 77, .kind = 3, .status = Status{"", 2},
                                                .events = {Event{1000, "exception",
                                                                 {KeyValue{"exception.type", text("ValueError")},
                                                                  KeyValue{"exception.message", text("bad")}}}}}),
                                record(SpanSpec{.id = child, .parent = root, .kind = 1})});
  // Both spans use the default start, so the root comes first only because the group lists it
  // first.
  const json::Array& entries = *client.find("spans")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(field(entries[0], "id"), "\"" + span_entry_id(kTraceId, root) + "\"");
  EXPECT_NE(field(entries[0], "id"), field(client, "id")) << "entry ids use the other half of the trace id";
  EXPECT_EQ(field(entries[0], "parent_id"), "\"" + span_entry_id(kTraceId, 77) + "\"");
  EXPECT_EQ(field(entries[1], "parent_id"), "\"" + span_entry_id(kTraceId, root) + "\"");
  // The root's own error carries a null span_id although the root is also an entry; 1000 ns
  // becomes time 1.
  EXPECT_EQ(json::to_compact(*client.find("errors")),
            R"([{"chain":[],"frames":[],"handled":false,"message":"bad","span_id":null,"time":1,"type":"ValueError"}])");
}

TEST(BuildSpan, WritesCodeOriginKindScopeAndW3cSpanId) {
  struct Case {
    const char* name;
    std::int32_t kind;
    std::vector<KeyValue> attributes;
    std::string origin, w3c, span_kind;
  };
  // The origin needs a file; line and function are added when present. The newer names go first,
  // but the float 42.0 is no line, so code.lineno gives -7. w3c.span_id, the span id in
  // hexadecimal, is set for the client and producer rows that carry an http or messaging
  // attribute, and there the key's presence is enough, even with null. The client row without such
  // an attribute keeps its own value. Kind 7 reads unspecified and replaces the span's own
  // otel.span_kind.
  const Case cases[] = {
      {"file, line and function", 1,
       {{"code.filepath", text("app/views.py")}, {"code.lineno", integer(42)}, {"code.function", text("index")}},
       R"("app/views.py:42 in index")", "(absent)", R"("internal")"},
      {"file and function", 1, {{"code.filepath", text("app/views.py")}, {"code.function", text("index")}},
       R"("app/views.py in index")", "(absent)", R"("internal")"},
      {"no file", 1, {{"code.lineno", integer(42)}, {"code.function", text("index")}}, "(absent)", "(absent)",
       R"("internal")"},
      {"no file keeps the span's own origin", 1, {{"code.origin", text("own")}}, R"("own")", "(absent)", R"("internal")"},
      {"newer names first; a float line is no line", 1,
       {{"code.file.path", text("new.py")}, {"code.filepath", text("old.py")}, {"code.line.number", AnyValue{42.0}},
        {"code.lineno", integer(-7)}, {"code.function.name", text("f")}},
       R"("new.py:-7 in f")", "(absent)", R"("internal")"},
      {"a client HTTP span", 3, {{"http.request.method", text("GET")}}, "(absent)", R"("1011121314151617")",
       R"("client")"},
      {"an internal span with a method", 1, {{"http.request.method", text("GET")}}, "(absent)", "(absent)",
       R"("internal")"},
      {"a producer with only messaging.system, even null", 4, {{"messaging.system", AnyValue{}}}, "(absent)",
       R"("1011121314151617")", R"("producer")"},
      {"a client span without a call protocol keeps its own", 3, {{"w3c.span_id", text("own")}}, "(absent)",
       R"("own")", R"("client")"},
      {"kind 7", 7, {{"otel.span_kind", text("mine")}}, "(absent)", "(absent)", R"("unspecified")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value entry = build_span(record(SpanSpec{.kind = c.kind, .attributes = c.attributes}).record, {});
    const json::Value& attrs = *entry.find("attrs");
    EXPECT_EQ(field(attrs, "code.origin"), c.origin);
    EXPECT_EQ(field(attrs, "w3c.span_id"), c.w3c);
    EXPECT_EQ(field(attrs, "otel.span_kind"), c.span_kind);
    EXPECT_EQ(field(attrs, "otel.scope"), R"("django")");
  }
  const json::Value entry = build_span(
      record(SpanSpec{.kind = 1, .attributes = {{"otel.scope", text("mine")}}, .status = Status{"", 1}}, {}, "").record,
      "PARENT");
  // The id joins the high half of the trace id with the span id, the other half from the one
  // document ids use, and the given parent text is written as it is.
  EXPECT_EQ(json::to_compact(entry),
            R"({"attrs":{"otel.scope":"","otel.span_kind":"internal"},"duration":182500,"id":"00041061050R3H048J2CA1A5GQ",)"
            R"("kind":"otel","name":"span name","parent_id":"PARENT","start":1733990400000000,"status":"ok"})");
}

}  // namespace
}  // namespace qb::otlp
