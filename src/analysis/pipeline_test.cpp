#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "analysis/analyze.hpp"
#include "analysis/detail/test_support.hpp"

namespace qb::analysis {
namespace {

using test::span;

protocol::ReceivedTrace received(std::string text) {
  protocol::ReceivedTrace r;
  r.trace = test::trace_of(text);
  r.json = std::move(text);
  return r;
}

constexpr std::string_view kErrorIssue =
    R"([{"fingerprint":"608a20fa1d7cbea7","fingerprint_version":1,"kind":"error","title":"E: m","culprit":null,)"
    R"("hint":null,"count":1,"span_ids":[]}])";

TEST(AnalyzeTrace, RewritesTopLevelKeysSortedValuesUntouched) {
  auto r = received(
      "{\"start\": 1, \"name\": \"n\", \"kind\": \"task\", \"id\": \"X\", \"attrs\": {\"a\": 1,  \"b\" : [1.50, 2]},"
      " \"errors\": [ {\"type\": \"E\", \"message\": \"m\"} ], \"zz\\u0041\": 1e0}\n");
  analyze_trace(r, {});
  EXPECT_EQ(r.json, "{\"attrs\":{\"a\": 1,  \"b\" : [1.50, 2]},\"errors\":[ {\"type\": \"E\", \"message\": \"m\"} ],"
                    "\"id\":\"X\",\"issues\":" + std::string(kErrorIssue) +
                    ",\"kind\":\"task\",\"name\":\"n\",\"start\":1,\"zzA\":1e0}");
  ASSERT_EQ(r.trace.issues.size(), 1u);
  EXPECT_EQ(r.trace.issues[0].title, "E: m");
  // The rewritten text reads back to the same typed trace.
  EXPECT_EQ(test::trace_of(r.json), r.trace);
}

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(QB_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request as an SDK sends it (pretty-printed, an unknown "sdk" key): an N+1 and a slow payment
// call inside a long transaction, and a declined card. The expected text was checked by hand: top
// keys sorted, every other value byte for byte, and each fingerprint recomputed from its parts.
TEST(AnalyzeTrace, CheckoutDocumentMatchesItsAnalysedText) {
  auto r = received(read_file("checkout.json"));
  analyze_trace(r, {});
  EXPECT_EQ(r.json, read_file("checkout.analyzed.json"));
  std::vector<std::string> kinds;
  for (const auto& i : r.trace.issues) kinds.push_back(i.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"error", "n+1", "slow-http", "long-transaction", "in-transaction"}));
  EXPECT_EQ(r.trace.issues[1].fingerprint, "a624f6075bad1e92");
}

TEST(AnalyzeTrace, OldIssuesAndRepeatedKeysAreReplaced) {
  auto r = received(R"({"id":"X","kind":"task","name":"n","start":1,"u":1,"u":2,"errors":[{"type":"E","message":"m"}],
    "issues":[{"fingerprint":"old","fingerprint_version":1,"kind":"k","title":"t","count":1}]})");
  ASSERT_EQ(r.trace.issues.size(), 1u);
  analyze_trace(r, {});
  EXPECT_EQ(r.json, R"({"errors":[{"type":"E","message":"m"}],"id":"X","issues":)" + std::string(kErrorIssue) +
                        R"(,"kind":"task","name":"n","start":1,"u":2})");
  ASSERT_EQ(r.trace.issues.size(), 1u);
  EXPECT_EQ(r.trace.issues[0].kind, "error");
}

TEST(AnalyzeTrace, ValuesWithQuotesBracketsAndEscapesSurvive) {
  const std::string attrs = R"({"q":"a\"}\\","b":["]",{"}":"\\\""}],"n":-1.5e3})";
  auto r = received(R"({"id":"X","kind":"task","name":"n","start":1,"attrs":)" + attrs +
                    R"(,"errors":[{"type":"E","message":"m"}],"t":true,"z":null })");
  analyze_trace(r, {});
  EXPECT_EQ(r.json, R"({"attrs":)" + attrs + R"(,"errors":[{"type":"E","message":"m"}],"id":"X","issues":)" +
                        std::string(kErrorIssue) + R"(,"kind":"task","name":"n","start":1,"t":true,"z":null})");
}

TEST(AnalyzeTrace, NoIssuesKeepsEveryByte) {
  const std::string text = R"( {"id":"X", "kind":"http","name":"GET /","start":1,
      "spans":[{"id":"s","kind":"sql","name":"q","start":1,"duration":5}],
      "issues":[{"fingerprint":"sdk","fingerprint_version":1,"kind":"k","title":"t","count":1}]} )";
  auto r = received(text);
  const protocol::Trace before = r.trace;
  analyze_trace(r, {});
  EXPECT_EQ(r.json, text);
  EXPECT_EQ(r.trace, before);
}

TEST(AnalyzeTrace, ArrayFormKeepsTextButGetsTypedIssues) {
  const std::string text = R"(["X","task","n",1,0,"ok",{},[],[],[{"type":"E","message":"m"}],[],[]])";
  auto r = received(text);
  analyze_trace(r, {});
  EXPECT_EQ(r.json, text);
  ASSERT_EQ(r.trace.issues.size(), 1u);
  EXPECT_EQ(r.trace.issues[0].fingerprint, "608a20fa1d7cbea7");
}

TEST(FindIssues, ErrorsFirstThenByCountStable) {
  constexpr std::string_view kOrigin = R"("code.origin":"app.py:1 in f")";
  std::vector<std::string> spans{
      span("t", "transaction", "atomic", 600000, "{" + std::string(kOrigin) + "}")};
  for (int i = 0; i < 5; ++i) {
    spans.push_back(span("q" + std::to_string(i), "sql", "SELECT", 10,
                         R"({"db.fingerprint":"SELECT 1","db.params_hash":")" + std::to_string(i) + "\"," +
                             std::string(kOrigin) + "}"));
  }
  auto trace = test::trace_of({.spans = spans, .attrs = R"({"htmx.request":true,"htmx.full_page":true})",
                               .errors = R"([{"type":"E","message":"m"},{"type":"E","message":"m"}])"});
  auto issues = find_issues(trace, {});
  std::vector<std::string> kinds;
  for (const auto& i : issues) kinds.push_back(i.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"error", "error", "n+1", "long-transaction", "htmx"}));
  EXPECT_EQ(issues[0].fingerprint, issues[1].fingerprint);  // never merged
}

TEST(FindIssues, SameFingerprintTwiceStaysTwice) {
  auto trace = test::trace_of({.spans = {span("a", "transaction", "x", 900000, R"({"code.origin":"v.py:1 in f"})"),
                                         span("b", "transaction", "x", 900000, R"({"code.origin":"v.py:2 in f"})")}});
  auto issues = find_issues(trace, {});
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].fingerprint, issues[1].fingerprint);
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"a"});
}

TEST(FindIssues, HundredTwentySpansKeepFiftyIds) {
  std::vector<std::string> spans;
  for (int i = 0; i < 120; ++i) {
    spans.push_back(span("s" + std::to_string(i), "sql", "q", 1,
                         R"({"db.fingerprint":"SELECT 1","code.origin":"o","db.params_hash":")" + std::to_string(i) +
                             "\"}"));
  }
  auto issues = find_issues(test::trace_of({.spans = spans}), {});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].count, 120);
  EXPECT_EQ(issues[0].span_ids.size(), 50u);
}

// Every rule reads its attributes through the same readers; documents that decode must analyse
// whatever type each attribute has, however the spans point at each other.
TEST(AnalyzeTrace, OddDocumentsAnalyseWithoutCrashing) {
  const char* keys[] = {"db.alias", "db.fingerprint", "db.params_hash", "db.statement", "db.params", "db.client",
                        "code.origin", "code.template", "code.view", "db.system", "db.vendor", "redis.key",
                        "cache.key", "cache.op", "cache.hit", "url.full", "server.address", "http.request.method",
                        "rpc.service", "db.collection.name", "db.namespace", "db.operation", "messaging.destination.name",
                        "db.transaction.savepoint", "db.transaction.on_commit", "task.eager", "code.blocks_event_loop",
                        "db.response.returned_rows", "htmx.request", "htmx.redirected_to", "htmx.full_page",
                        "http.status_code", "task.queue_wait", "task.queue", "graphql.operation"};
  const std::string huge(2000, 'x');  // long strings; HugeStringsStayCheap goes much longer
  const std::string values[] = {"null", "true", "false", "0", "-1", "18446744073709551615", "-0.0", "1e300",
                                "\"\"", "\"SELECT * FROM t WHERE id = %s LIKE '%x'\"", "[]", "[\"%a\",1]",
                                "{\"filter\":{\"$or\":[{\"a\":1}]}}", "{}", "\"" + huge + "\"",
                                "\"\\u00df\\u0130\\u03a3 \\u3000 42\""};
  const char* kinds[] = {"sql", "redis", "cache", "mongodb", "db", "kafka", "grpc", "http.client", "transaction",
                         "task.enqueue", "mail", "memcached", "otel"};
  for (const std::string& value : values) {
    std::string attrs = "{";
    for (const char* key : keys) attrs += std::string(attrs.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
    attrs += "}";
    std::vector<std::string> spans;
    int n = 0;
    for (const char* kind : kinds) {
      std::string id = "s" + std::to_string(n++);
      std::string parent = "s" + std::to_string((n * 7) % 13);  // cycles, self-parents, unknown ids
      spans.push_back(span(id, kind, "n", n % 2 ? INT64_MAX : INT64_MIN, attrs, parent));
      spans.push_back(span(id, kind, "", n, attrs, id));
    }
    auto r = received(test::trace_json({.spans = spans, .attrs = attrs, .kind = "task",
                                        .errors = "[" + value + ",{\"frames\":[" + value + "]}]"}));
    for (std::int64_t limit : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) {
      protocol::ReceivedTrace copy = r;
      analyze_trace(copy, {limit, limit, limit, limit, limit, limit, limit});
      EXPECT_FALSE(copy.trace.issues.empty());
      EXPECT_EQ(test::trace_of(copy.json).issues, copy.trace.issues);
    }
  }
}

// Quarter-megabyte texts in the attributes the rules search with patterns or upper-case: every rule
// must stay linear in them (a quadratic step would take minutes here, not a fraction of a second).
TEST(AnalyzeTrace, HugeStringsStayCheap) {
  const std::string big(1 << 18, '7');
  const std::string words = [] {
    std::string w;
    while (w.size() < (1 << 18)) w += "select like %s where id = ";
    return w;
  }();
  std::string attrs = R"({"db.fingerprint":")" + words + R"(","db.statement":")" + words + R"(","url.full":")" + big +
                      R"(","redis.key":")" + big + R"(","code.origin":")" + big + R"(","db.response.returned_rows":5000})";
  std::vector<std::string> spans;
  for (const char* kind : {"sql", "sql", "http.client", "redis", "redis"}) spans.push_back(span("s", kind, words, 900000, attrs));
  auto r = received(test::trace_json({.spans = spans, .errors = R"([{"type":"E","message":")" + words + "\"}]"}));
  analyze_trace(r, {});
  ASSERT_FALSE(r.trace.issues.empty());
  EXPECT_LE(r.trace.issues[0].title.size(), 200u);
}

// Parent structures a buggy SDK or a hostile peer sends, at sizes where any walk redone per span
// would take minutes and any recursion as deep as the tree would overflow the stack: a chain as
// deep as the trace, a chain closed into one cycle, and every span with the same id, its own
// parent. The spans repeat view, HTTP call, Redis command, cache get under one real transaction
// (the first span); the issues are those the rules gave when they walked every span's ancestors
// one by one (checked at a size where that finishes).
TEST(AnalyzeTrace, DeepChainsCyclesAndOneIdGiveTheirIssues) {
  struct Case {
    const char* name;
    long n;
    bool cycle;    // the first span's parent is the last one
    bool one_id;   // every span is "s" with parent "s"
    std::vector<std::string> want;  // "<kind> <count> <first span id>", each count a quarter of n
  };
  const Case cases[] = {
      // Every HTTP call is inside the transaction; every Redis command but the first is under a cache.
      {"chain", 100'000, false, false, {"duplicates 25000 s1", "duplicates 25000 s3", "in-transaction 25000 s1"}},
      {"cycle", 20'000, true, false, {"duplicates 5000 s1", "duplicates 5000 s3", "in-transaction 5000 s1"}},
      // The parent of an id is its first span (the transaction) for call reasons, and its last (a cache
      // get) for transactions: no Redis command is under a cache, no call inside a transaction.
      {"one id, its own parent", 20'000, false, true,
       {"duplicates 5000 s", "duplicates 5000 s", "duplicates 5000 s"}},
  };
  // Only what each kind's rule reads: one origin, one URL, one key.
  static constexpr std::string_view kinds[] = {
      R"("kind":"view","attrs":{})",
      R"("kind":"http.client","attrs":{"code.origin":"o","url.full":"https://a/b"})",
      R"("kind":"redis","attrs":{"code.origin":"o","redis.key":"k","db.operation":"GET"})",
      R"("kind":"cache","attrs":{"code.origin":"o","cache.key":"k","cache.op":"get"})"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"id":"T","kind":"http","name":"n","start":1,"spans":[)";
    text.reserve(static_cast<std::size_t>(c.n) * 120);
    for (long i = 0; i < c.n; ++i) {
      const long parent = i == 0 ? (c.cycle ? c.n - 1 : -1) : i - 1;
      text += i == 0 ? R"({"id":")" : R"(,{"id":")";
      text += c.one_id ? "s" : "s" + std::to_string(i);
      text += R"(","name":"n","start":1,"duration":2000,)";
      text += i == 0 ? R"("kind":"transaction","attrs":{})" : kinds[i % 4];
      if (parent >= 0) text += R"(,"parent_id":")" + (c.one_id ? "s" : "s" + std::to_string(parent)) + "\"";
      text += '}';
    }
    text += "]}";
    auto r = received(std::move(text));
    analyze_trace(r, {});
    std::vector<std::string> got;
    for (const protocol::Issue& issue : r.trace.issues) {
      got.push_back(issue.kind + " " + std::to_string(issue.count) + " " + issue.span_ids.front());
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qb::analysis
