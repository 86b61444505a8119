#include "analysis/otel/span_splice.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analysis/otel/compact_text.hpp"
#include "analysis/otel/normalize.hpp"
#include "analysis/otel/whole_rewrite.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::analysis::otel {
namespace {

// A received trace as the batch decoder hands it over: the typed document and its exact text.
protocol::ReceivedTrace received(const std::string& text) {
  auto trace = protocol::trace_from_slice(text);
  EXPECT_TRUE(trace.has_value()) << (trace ? "" : trace.error().message) << "\n" << text;
  return {trace ? std::move(*trace) : protocol::Trace{}, text};
}

// The text as the writer would give it back: what the OTLP receiver sends.
std::string compacted(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? json::to_compact(*value) : std::string();
}

// The splice either gives exactly what the full rewrite gives, text and typed trace, or declines
// and leaves the pair as it was. Returns whether it spliced.
bool splice_matches_rewrite(const protocol::ReceivedTrace& before) {
  protocol::ReceivedTrace full = before;
  rewrite_whole_document(full);
  protocol::ReceivedTrace spliced = before;
  const bool done = splice_mapped_spans(spliced);
  if (done) {
    EXPECT_EQ(spliced.json, full.json);
    EXPECT_EQ(spliced.trace, full.trace);
  } else {
    EXPECT_EQ(spliced.json, before.json);
    EXPECT_EQ(spliced.trace, before.trace);
  }
  // And the public entry, whichever way it takes, ends where the full rewrite does.
  protocol::ReceivedTrace normalized = before;
  normalize_otel_spans(normalized);
  EXPECT_EQ(normalized.json, full.json);
  EXPECT_EQ(normalized.trace, full.trace);
  return done;
}

// Documents as exporters and SDKs may send them. Each is tried as written and compacted: as
// written the splice must decline unless the text already is in compact form; compacted it must
// splice (and match the full rewrite) unless `splices_compacted` says the pair cannot be vouched for.
TEST(SpanSplice, GivesTheFullRewritesBytesOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    bool splices_compacted = true;
  };
  const std::string head = R"j("duration":9,"id":"t","kind":"http","name":"POST /x","start":1,)j";
  const Case cases[] = {
      {"one span of each convention",
       "{" + head + R"j("spans":[
         {"attrs":{"db.statement":"SELECT a\n FROM t WHERE id = %s","db.statement.parameters":"(7, 'x')",
                   "db.system":"postgresql","net.peer.name":"db","net.peer.port":5432,"otel.scope":"opentelemetry.instrumentation.psycopg2",
                   "otel.span_kind":"client"},"id":"a","kind":"otel","name":"SELECT","start":2},
         {"attrs":{"db.query.parameter.0":1.5,"db.query.text":"SELECT * FROM c WHERE x = $1","db.system.name":"postgresql",
                   "otel.span_kind":"client","server.address":"db","server.port":"5432"},"id":"b","kind":"otel","name":"q","start":3},
         {"attrs":{"db.statement":"GET k","db.system":"redis","otel.span_kind":"client"},"id":"c","kind":"otel","name":"GET","start":4},
         {"attrs":{"http.request.method":"GET","http.response.status_code":503,"otel.span_kind":"client",
                   "url.full":"https://u:p@h:8443/p?api_key=1"},"id":"d","kind":"otel","name":"GET","start":5},
         {"attrs":{"otel.span_kind":"client","rpc.grpc.status_code":14,"rpc.method":"M","rpc.service":"S","rpc.system":"grpc"},
          "id":"e","kind":"otel","name":"S/M","start":6,"status":"ok"},
         {"attrs":{"messaging.destination.name":"q","messaging.system":"kafka","otel.span_kind":"producer"},
          "id":"f","kind":"otel","name":"q send","start":7},
         {"attrs":{"aws.dynamodb.table_names":["inv"],"rpc.method":"GetItem","rpc.service":"DynamoDB","rpc.system":"aws-api"},
          "id":"g","kind":"otel","name":"DynamoDB.GetItem","start":8},
         {"attrs":{"nested":{"b":[1,{"c":null}],"a":-0.0},"otel.span_kind":"internal"},"id":"h","kind":"otel","name":"work","start":9}
       ]})j"},
      {"other spans mixed in, keys before and after the mapped ones",
       "{" + head + R"j("spans":[
         {"id":"s","kind":"sql","name":"q","start":1,"attrs":{"db.statement":"SELECT 1"}},
         {"aa":1,"attrs":{"http.method":"get","otel.span_kind":"client","url.full":"http://h/p"},"duration":4,
          "id":"o","kind":"otel","name":"get","parent_id":"s","start":2,"zz":[1,2]},
         {"id":"f","kind":"function","name":"f","start":3,"parent_id":null,"status":"custom"}
       ],"zz":{"b":1,"a":2}})j"},
      {"spans without attributes, or with a status of their own",
       "{" + head + R"j("spans":[
         {"id":"a","kind":"otel","name":"bare","start":2},
         {"id":"b","kind":"otel","name":"kept","start":3,"status":"custom","attrs":{"k":"v"}},
         {"id":"c","kind":"otel","name":"failed call","start":4,"status":"custom",
          "attrs":{"http.method":"POST","http.status_code":500,"otel.span_kind":"client","url.full":"http://h/"}}
       ]})j"},
      {"escapes and unicode in names, ids and values",
       "{" + head + R"j("spans":[
         {"id":"\u0001\"é","kind":"otel","name":"naïve \"q\"\n\u00e9","start":2,
          "attrs":{"db.statement":"SELECT 'é' FROM \"t\"\twhere x = %s","db.statement.parameters":"('\\u00e9',)",
                   "db.system":"sqlite","db.name":"/var/db/a.sqlite","otel.span_kind":"client"}}
       ],"x\u0041":"\/"})j"},
      {"numbers in every form",
       "{" + head + R"j("errors":[{"n":[0,-1,1.50,1e2,1E-7,-0,18446744073709551615,18446744073709551616,-9223372036854775808]}],
         "spans":[{"id":"a","kind":"otel","name":"n","start":2,
                   "attrs":{"n":1.0,"m":-2,"otel.span_kind":"client","http.request.method":"GET","server.port":80.0,"url.full":"http://h/"}}]})j"},
      {"the document's other parts",
       "{" + head + R"j("attrs":{"service.name":"s"},"links":[{"kind":"k","trace_id":"t2","span_id":"s2"}],
         "logs":[{"time":3,"level":"INFO","logger":"l","message":"m","attrs":{"k2":2,"k1":1}}],
         "issues":[],"status":"error",
         "spans":[{"id":"a","kind":"otel","name":"w","start":2,"attrs":{"otel.scope":"x"}}]})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::ReceivedTrace as_written = received(c.text);
    EXPECT_EQ(splice_matches_rewrite(as_written), is_compact_form(c.text));
    const protocol::ReceivedTrace compact = received(compacted(c.text));
    EXPECT_EQ(splice_matches_rewrite(compact), c.splices_compacted);
  }
}

TEST(SpanSplice, DeclinesWhatItCannotVouchFor) {
  // Compact texts that the full rewrite must handle: repeated keys (the later one wins there),
  // spans in the array form, and hand-made pairs whose typed trace is not what the text reads as.
  const std::string head = R"j("id":"t","kind":"k","name":"n",)j";
  const std::string otel_span = R"j({"id":"s","kind":"otel","name":"x","start":1})j";
  struct Case {
    const char* name;
    std::string text;
    std::string typed_from;  // the text the typed trace is read from, when not `text`
  };
  const Case cases[] = {
      {"repeated top-level key", "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1,"start":1})j", ""},
      {"repeated span key", "{" + head + R"j("spans":[{"id":"s","kind":"otel","name":"x","name":"x","start":1}],"start":1})j", ""},
      {"span in the array form", "{" + head + R"j("spans":[)j" + otel_span + R"j(,["a",null,"otel","y",2]],"start":1})j", ""},
      {"top-level key with an escape", "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1,"x\n":1})j", ""},
      {"typed trace has a span fewer", "{" + head + R"j("spans":[)j" + otel_span + "," + otel_span + R"j(],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
      {"text lacks a required key", "{" + head + R"j("spans":[)j" + otel_span + "]}",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":0})j"},
      {"span start differs", "{" + head + R"j("spans":[{"id":"s","kind":"otel","name":"x","start":"1"}],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
      {"span status null", "{" + head + R"j("spans":[{"id":"s","kind":"otel","name":"x","start":1,"status":null}],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
      {"span name differs", "{" + head + R"j("spans":[{"id":"s","kind":"otel","name":"y","start":1}],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
      {"span parent differs", "{" + head + R"j("spans":[{"id":"s","kind":"otel","name":"x","parent_id":"p","start":1}],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
      {"trace duration differs", "{\"duration\":5," + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j",
       "{" + head + R"j("spans":[)j" + otel_span + R"j(],"start":1})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ReceivedTrace before;
    before.json = c.text;
    auto typed = protocol::trace_from_slice(c.typed_from.empty() ? c.text : c.typed_from);
    if (typed) before.trace = std::move(*typed);
    if (!typed) {  // the decoder refuses the text (repeated keys): a hand-made typed trace stands in
      before.trace.id = "t";
      before.trace.spans.push_back(protocol::Span{.id = "s", .kind = "otel", .name = "x", .start = 1});
    }
    EXPECT_FALSE(splice_matches_rewrite(before));
  }
}

}  // namespace
}  // namespace qb::analysis::otel
