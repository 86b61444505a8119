#include "analysis/otel/normalize.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "protocol/trace_reader.hpp"

namespace qb::analysis::otel {
namespace {

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(QB_TESTDATA "/../otel/testdata/") + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A received trace as the batch decoder hands it over: the typed document and its exact text.
protocol::ReceivedTrace received(std::string text) {
  auto trace = protocol::trace_from_slice(text);
  EXPECT_TRUE(trace.has_value()) << (trace ? "" : trace.error().message);
  return {trace ? std::move(*trace) : protocol::Trace{}, std::move(text)};
}

// The pair as it stands after the mapping.
std::string normalized_text(std::string text) {
  protocol::ReceivedTrace r = received(std::move(text));
  normalize_otel_spans(r);
  return r.json;
}

TEST(NormalizeOtelSpans, RewritesAnExportersDocument) {
  // Spans as an OTLP exporter sends them for one checkout request: queries through psycopg2 (Python
  // tuple parameters) and node-postgres (a float parameter), a Redis pipeline, a Kafka send, a
  // failed gRPC call, an HTTP call whose URL holds credentials and an API key, DynamoDB through the
  // AWS SDK, and an internal span that stays a function.
  protocol::ReceivedTrace r = received(read_fixture("checkout_otlp.json"));
  normalize_otel_spans(r);
  const std::string want = read_fixture("checkout_mapped.json");
  EXPECT_EQ(r.json, want);

  // The typed trace is the one the new text reads as.
  auto reread = protocol::trace_from_slice(want);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(r.trace, *reread);
  ASSERT_EQ(r.trace.spans.size(), 8u);
  EXPECT_EQ(r.trace.spans[4].status, "error");  // the gRPC call with status 14
  EXPECT_EQ(r.trace.spans[5].status, "ok");
}

TEST(NormalizeOtelSpans, LeavesDocumentsWithoutOtelSpansByteForByte) {
  const char* texts[] = {
      R"j({ "start": 1, "name": "n", "kind": "http", "id": "t",
          "spans": [ {"id": "s", "kind": "sql", "name": "q", "start": 1, "attrs": {"b": 1, "a": 2}} ] })j",
      R"j({"id":"t","kind":"otel","name":"n","start":1,"spans":[]})j",  // only a span's kind counts
      R"j(["t","task","n",1,0,"ok",{},[["s",null,"OTEL","x",1]]])j",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalized_text(text), text);
  }
}

TEST(NormalizeOtelSpans, SortsAndCompactsTheWholeDocument) {
  // Keys in any order and white space anywhere: the other spans, logs, errors and unknown keys all
  // come back compact and sorted; parent ids that form a cycle are no concern of the mapping.
  const std::string text = R"j({
    "start": 5, "name": "job", "kind": "task", "id": "t", "x-extra": {"z": [1.50, {"b": null, "a": "é"}], "a": 1e2},
    "logs": [{"time": 3, "message": "m", "logger": "l", "level": "INFO", "attrs": {"k2": 2, "k1": 1}}],
    "errors": ["plain", {"type": "E", "frames": [{"lineno": 4, "filename": "f.py"}]}],
    "spans": [
      {"id": "a", "parent_id": "b", "kind": "otel", "name": "w", "start": 6},
      {"id": "b", "parent_id": "a", "kind": "sql", "name": "q", "start": 7, "attrs": {"y": 1, "x": 2}},
      {"id": "c", "parent_id": "c", "kind": "otel", "name": "get", "start": 8, "status": "custom",
       "attrs": {"otel.span_kind": "client", "http.method": "get", "url.full": "http://h/p?token=1", "http.status_code": 503}}
    ]
  })j";
  const std::string want =
      R"j({"errors":["plain",{"frames":[{"filename":"f.py","lineno":4}],"type":"E"}],"id":"t","kind":"task",)j"
      R"j("logs":[{"attrs":{"k1":1,"k2":2},"level":"INFO","logger":"l","message":"m","time":3}],"name":"job",)j"
      R"j("spans":[{"attrs":{},"id":"a","kind":"function","name":"w","parent_id":"b","start":6},)j"
      R"j({"attrs":{"x":2,"y":1},"id":"b","kind":"sql","name":"q","parent_id":"a","start":7},)j"
      R"j({"attrs":{"http.request.method":"GET","http.response.status_code":503,"server.address":"h","server.port":80,)j"
      R"j("url.full":"http://h/p?token=********","url.scheme":"http"},"id":"c","kind":"http.client","name":"GET h/p",)j"
      R"j("parent_id":"c","start":8,"status":"error"}],"start":5,"x-extra":{"a":100.0,"z":[1.5,{"a":"é","b":null}]}})j";
  protocol::ReceivedTrace r = received(text);
  normalize_otel_spans(r);
  EXPECT_EQ(r.json, want);
  ASSERT_EQ(r.trace.spans.size(), 3u);
  EXPECT_EQ(r.trace.spans[0].kind, "function");
  EXPECT_EQ(r.trace.spans[0].parent_id, "b");
  EXPECT_EQ(r.trace.spans[2].kind, "http.client");
  EXPECT_EQ(r.trace.spans[2].status, "error");
}

TEST(NormalizeOtelSpans, ChangesNothingWhenTheTextCannotBeMapped) {
  // The typed trace says "otel", but the text is not what it was read from: the text does not
  // parse, or the rewritten document does not read back as a trace. Both halves must stay as they
  // were, never one without the other.
  protocol::Trace typed;
  typed.id = "t";
  typed.spans.push_back(protocol::Span{.id = "s", .kind = "otel", .name = "x"});
  const char* texts[] = {
      R"j({"id":"t","kind":"http","name":"n","start":1,"spans":[{"id":"s","kind":"otel","name":"x","start":1})j",
      R"j({"id":"t","kind":"http","name":"n","spans":[{"id":"s","kind":"otel","name":"x","start":1}]})j",  // no start
      R"j({"id":"t","kind":"http","name":"n","start":1,"spans":[{"id":"s","kind":"otel","name":"x","start":"1"}]})j",
      R"j({"id":"t","kind":"http","name":"n","start":1,"spans":[{"id":"s","kind":"otel","name":"x","start":1,"status":null}]})j",
      "",
      "[]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    protocol::ReceivedTrace r{typed, text};
    normalize_otel_spans(r);
    EXPECT_EQ(r.json, text);
    EXPECT_EQ(r.trace, typed);
  }
}

TEST(NormalizeOtelSpans, MapsSpanEntriesOfUnexpectedShapes) {
  // Entries that only a hand-made pair can hold (the decoder would refuse them) still map without
  // harm: a name that is no string maps as the empty name and is then written as one, attributes
  // that are no object map as none, and entries that are no object are left alone.
  protocol::Trace typed;
  typed.spans.push_back(protocol::Span{.id = "s", .kind = "otel", .name = "x"});
  protocol::ReceivedTrace r{
      typed,
      R"j({"id":"t","kind":"k","name":"n","start":1,"spans":[{"id":"s","kind":"otel","name":7,"start":1,"attrs":[1]},["a",null,"otel","y",2]]})j"};
  normalize_otel_spans(r);
  EXPECT_EQ(r.json,
            R"j({"id":"t","kind":"k","name":"n","spans":[{"attrs":{},"id":"s","kind":"function","name":"","start":1},["a",null,"otel","y",2]],"start":1})j");
  ASSERT_EQ(r.trace.spans.size(), 2u);
  EXPECT_EQ(r.trace.spans[0].kind, "function");
  EXPECT_EQ(r.trace.spans[1].kind, "otel");
}

}  // namespace
}  // namespace qb::analysis::otel
