/*
 * Runs the call rules over small hand-made traces and checks the titles, hints, fingerprints, span
 * ids and order of the issues they produce. Most cases build spans as JSON with a shared culprit,
 * pass them through run and compare the result with literal text, so any change in wording shows
 * up here. The last tests call the helpers directly: index field collection, the minimum-time
 * check and the system names.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/detail/call_rules.hpp"
#include "analysis/call_systems.hpp"
#include "analysis/rules.hpp"
#include "analysis/detail/test_support.hpp"
#include "json/reader.hpp"

namespace qb::analysis {
namespace {

using test::fp;
using test::span;

// Gives every span that uses attrs the same culprit. The line number 30 is there to appear in the
// issue's culprit and to be missing from its fingerprint.
constexpr std::string_view kOrigin = R"("code.origin":"app/api.py:30 in sync")";

// Takes the members of a JSON object without the braces and puts the origin in front. The comma is
// written only if there is a body, so attrs("") is still valid JSON.
std::string attrs(std::string_view body) { return "{" + std::string(kOrigin) + (body.empty() ? "" : ",") + std::string(body) + "}"; }

// Goes through the public entry point, so issues of the query rules would be in the result too.
// Thresholds not given keep their defaults.
std::vector<protocol::Issue> run(std::vector<std::string> spans, protocol::Thresholds t = {}) {
  return call_rules(test::trace_of({.spans = std::move(spans)}), t);
}

// Durations are in microseconds, so the default is 1 ms. The span's own title is always "GET"; the
// method argument goes into the attribute, which is what decides between read and write.
std::string get(std::string_view id, std::string_view url, std::int64_t duration = 1000, std::string_view method = "GET") {
  return span(id, "http.client", "GET", duration,
              attrs(R"("url.full":")" + std::string(url) + R"(","http.request.method":")" + std::string(method) + "\""));
}

TEST(CallRules, HttpNPlusOneNeedsCountAndCulprit) {
  // Three different ids share the identity "GET api.test/users/{id}", which just reaches the
  // default threshold.
  auto issues = run({get("h1", "https://api.test/users/1"), get("h2", "https://api.test/users/2"),
                     get("h3", "https://api.test/users/3")});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "n+1");
  EXPECT_EQ(issues[0].title, "N+1: 3 similar calls \u00b7 GET api.test/users/{id}");
  EXPECT_EQ(issues[0].culprit, "app/api.py:30 in sync");
  EXPECT_EQ(issues[0].hint, "Fetch them in one batch request, or call once and reuse the result for the request.");
  // The culprit appears without ":30" here, although the issue itself shows it with the line.
  EXPECT_EQ(issues[0].fingerprint, fp("1|n+1|http.client|GET api.test/users/{id}|app/api.py in sync"));
  EXPECT_EQ(issues[0].span_ids, (std::vector<std::string>{"h1", "h2", "h3"}));

  // Two distinct arguments are one short of the threshold, and as they differ there is no
  // duplicate either.
  EXPECT_TRUE(run({get("h1", "https://api.test/users/1"), get("h2", "https://api.test/users/2")}).empty());
  // Enough calls, but without code.origin there is no culprit, so nothing is reported.
  EXPECT_TRUE(run({span("h1", "http.client", "GET", 1, R"({"url.full":"https://api.test/users/1"})"),
                   span("h2", "http.client", "GET", 1, R"({"url.full":"https://api.test/users/2"})"),
                   span("h3", "http.client", "GET", 1, R"({"url.full":"https://api.test/users/3"})")})
                  .empty());
}

TEST(CallRules, IdenticalReadsAreDuplicatesWritesAreNot) {
  // Three calls with one argument: a single distinct value is no N+1, so the check for duplicates
  // applies.
  auto issues = run({get("h1", "https://api.test/a"), get("h2", "https://api.test/a"), get("h3", "https://api.test/a")});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "duplicates");
  EXPECT_EQ(issues[0].title, "Duplicate calls: 3 identical \u00b7 GET api.test/a");
  EXPECT_EQ(issues[0].hint, "Make the call once and reuse the answer, or cache it for the request.");
  EXPECT_EQ(issues[0].count, 3);
  EXPECT_EQ(issues[0].fingerprint, fp("1|duplicates|http.client|GET api.test/a|app/api.py in sync"));
  // The same three calls as POST are writes, and repeating a write is not reported as a duplicate.
  EXPECT_TRUE(run({get("h1", "https://api.test/a", 1, "POST"), get("h2", "https://api.test/a", 1, "POST"),
                   get("h3", "https://api.test/a", 1, "POST")})
                  .empty());
}

TEST(CallRules, SlowHttpCall) {
  // One call exactly at the default limit of 500 ms and one a microsecond below it. The different
  // paths make two identities, so neither an N+1 nor a duplicate can come up.
  auto issues = run({get("h1", "https://api.test/a", 500000), get("h2", "https://api.test/b", 499999)});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "slow-http");
  EXPECT_EQ(issues[0].title, "Slow HTTP call: 500 ms \u00b7 GET api.test/a");
  EXPECT_EQ(issues[0].span_ids, std::vector<std::string>{"h1"});
  EXPECT_EQ(issues[0].fingerprint, fp("1|slow-http|http.client|GET api.test/a|app/api.py in sync"));
  // Converting the largest possible limit to microseconds must not wrap around to a small or
  // negative one, which would make this call slow.
  EXPECT_TRUE(run({get("h1", "https://api.test/a", 500000)}, {.slow_http_ms = INT64_MAX}).empty());
}

TEST(CallRules, RedisNeedsMinimumTime) {
  // Three reads of different keys, so only the duration decides whether they are reported.
  auto redis = [](std::int64_t each) {
    return std::vector<std::string>{
        span("r1", "redis", "GET user:1", each, attrs(R"("redis.key":"user:1")")),
        span("r2", "redis", "GET user:2", each, attrs(R"("redis.key":"user:2")")),
        span("r3", "redis", "GET user:3", each, attrs(R"("redis.key":"user:3")")),
    };
  };
  EXPECT_TRUE(run(redis(1000)).empty());  // median 1 ms x 3 < 5 ms
  // Just below the minimum: 1666 x 3 = 4998 microseconds, against 5000.
  EXPECT_TRUE(run(redis(1666)).empty());
  auto issues = run(redis(2000));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "N+1: 3 similar Redis commands \u00b7 GET user:{id}");
  EXPECT_EQ(issues[0].fingerprint, fp("1|n+1|redis|redis GET user:{id}|app/api.py in sync"));
  EXPECT_EQ(issues[0].hint,
            "Send the commands in one round trip (a multi-key command such as MGET, or a pipeline) instead of one per "
            "item.");
}

TEST(CallRules, RedisUnderCacheIsLeftToTheCache) {
  // Each Redis command is a child of the cache call that caused it. If the commands were judged as
  // well, the same two reads would be reported twice. The cache calls pass the minimum time with
  // 3000 x 2 = 6000 microseconds.
  auto issues = run({
      span("c1", "cache", "get", 3000, attrs(R"("cache.key":"cart")")),
      span("r1", "redis", "GET cart", 3000, attrs(R"("redis.key":"cart")"), "c1"),
      span("c2", "cache", "get", 3000, attrs(R"("cache.key":"cart")")),
      span("r2", "redis", "GET cart", 3000, attrs(R"("redis.key":"cart")"), "c2"),
  });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "duplicates");
  EXPECT_EQ(issues[0].title, "Duplicate cache calls: 2 identical \u00b7 default get cart");
  EXPECT_EQ(issues[0].hint, "Read the key once and keep the value for the request.");
  EXPECT_EQ(issues[0].span_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(issues[0].fingerprint, fp("1|duplicates|cache|default get cart|app/api.py in sync"));
}

TEST(CallRules, MessagingNPlusOneWithBatchHint) {
  // All sends carry the same attributes, yet they have to count as three different arguments:
  // repeated messages are an N+1, not duplicates.
  auto kafka = [](std::string_view id) {
    return span(id, "kafka", "send", 1000, attrs(R"("messaging.destination.name":"orders")"));
  };
  // With a limit of 0 ms any call of a family that has a slow check would be slow, so the single
  // issue shows that messaging has none.
  auto issues = run({kafka("k1"), kafka("k2"), kafka("k3")}, {.slow_http_ms = 0});
  ASSERT_EQ(issues.size(), 1u);  // no duplicates, no slow issue for messaging
  EXPECT_EQ(issues[0].title, "N+1: 3 similar Kafka messages \u00b7 publish orders");
  EXPECT_EQ(issues[0].hint,
            "Produce the messages without waiting for each: send them in the loop and flush once after it, and the "
            "producer batches them (`linger.ms`, `batch.size`).");
  EXPECT_EQ(issues[0].fingerprint, fp("1|n+1|kafka|kafka orders publish orders|app/api.py in sync"));
}

TEST(CallRules, GrpcNPlusOneAndSlowCall) {
  auto grpc = [](std::string_view id, std::int64_t d) {
    return span(id, "grpc", "call", d, attrs(R"("rpc.service":"Inventory","rpc.method":"Get")"));
  };
  // Only g2 exceeds the limit, which RPC shares with HTTP. Its 600499 microseconds are rounded to
  // 600 ms in the title. The result also shows that one identity can have an N+1 and a slow issue,
  // in that order.
  auto issues = run({grpc("g1", 10), grpc("g2", 600499), grpc("g3", 10)});
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].title, "N+1: 3 similar gRPC calls \u00b7 Inventory/Get");
  EXPECT_EQ(issues[1].kind, "slow-call");
  EXPECT_EQ(issues[1].title, "Slow gRPC call: 600 ms \u00b7 Inventory/Get");
  EXPECT_EQ(issues[1].hint,
            "The request waits for the other service: set a deadline, cache the answer, or make the call outside the "
            "request.");
  EXPECT_EQ(issues[1].fingerprint, fp("1|slow-call|grpc|grpc Inventory Get Inventory/Get|app/api.py in sync"));
}

TEST(CallRules, MongoSlowQueryNamesTheIndex) {
  // One call of 200 ms, slow by the default limit for datastores. The statement is inserted as it
  // stands, so it must come with its own JSON quotes and escapes.
  auto mongo = [](std::string_view statement) {
    return span("m1", "mongodb", "find", 200000,
                attrs(R"("db.collection.name":"orders","db.operation":"find","db.statement":)" + std::string(statement)));
  };
  const std::string plain =
      "Look at the query's plan in the datastore: an index on the fields it filters and sorts by, or a narrower "
      "query (fewer fields, a limit), usually makes it fast.";
  struct Case {
    const char* name;
    std::string statement;  // a JSON string value
    std::string want_hint;
  };
  // In the first case "$or" sorts before "status", so owner, from inside the branch, comes first,
  // and the sort field created comes last. The last three cases find no field worth an index and
  // keep the plain hint.
  const Case cases[] = {
      {"filter, $or branch and sort",
       R"("{\"filter\":{\"status\":1,\"$or\":[{\"owner\":2}]},\"sort\":{\"created\":-1}}")",
       plain + " MongoDB reads every document of `orders` (COLLSCAN in `explain()`) when no index covers the filter: "
               "`db.orders.createIndex({\"owner\": 1, \"status\": 1, \"created\": 1})`."},
      {"pipeline $match", R"("{\"pipeline\":[{\"$match\":{\"a\":1}}]}")",
       plain + " MongoDB reads every document of `orders` (COLLSCAN in `explain()`) when no index covers the filter: "
               "`db.orders.createIndex({\"a\": 1})`."},
      {"_id alone", R"("{\"filter\":{\"_id\":1}}")", plain},
      {"not JSON", R"x("find({a:1})")x", plain},
      {"no filter", R"("{\"sort\":{\"a\":1}}")", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto issues = run({mongo(c.statement)});
    // A single call can be neither an N+1 nor a duplicate, so the slow issue stands alone.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, "slow-call");
    EXPECT_EQ(issues[0].title, "Slow MongoDB query: 200 ms \u00b7 find orders");
    EXPECT_EQ(issues[0].hint, c.want_hint);
  }
}

// Fields for a compound index: each key once, where it is first met going through every object's
// keys in sorted order and into the branches of $and, $or and $nor in place; other operators and
// values that are not objects add nothing.
TEST(IndexFields, EachFieldOnceInOrderOfFirstMention) {
  auto fields_of = [](std::string_view filter) {
    std::vector<std::string> fields;
    index_fields(*json::parse(filter), fields);
    return fields;
  };
  // Sorted, the outer keys are "", $gt, $nor, $or, b. That gives "" first, nothing for $gt, e from
  // $nor, then a and b from the first branch of $or. In its second branch $and precedes c, so d is
  // added before c; the second a and the outer b are already known.
  EXPECT_EQ(fields_of(R"({"b":1,"$or":[{"a":1,"b":2},{"c":1,"$and":[{"a":3,"d":4}]}],"$nor":[{"e":1}],"$gt":{"x":1},
                         "":0})"),
            (std::vector<std::string>{"", "e", "a", "b", "d", "c"}));
  // A list at the top is not a filter object, and in the next check $or holds an object where a
  // list is needed; neither adds a field.
  EXPECT_TRUE(fields_of(R"([{"a":1}])").empty());
  EXPECT_TRUE(fields_of(R"({"$or":{"a":1}})").empty());

  // Two runs of the same 3000 field names, 6000 branches in all, so every name of the second run
  // is a repeat that has to be dropped. The comma is left out only before the very first branch.
  std::string wide = R"({"$or":[)";
  for (int branch = 0; branch < 2; ++branch) {
    for (int i = 0; i < 3000; ++i) wide += fmt::format(R"({}{{"f{:05}":{}}})", branch + i == 0 ? "" : ",", i, i);
  }
  const std::vector<std::string> fields = fields_of(wide + "]}");
  ASSERT_EQ(fields.size(), 3000u);
  EXPECT_EQ(fields.front(), "f00000");
  EXPECT_EQ(fields.back(), "f02999");
}

TEST(CallRules, MemcachedNeedsMinimumTimeAndIsNeverSlow) {
  auto mc = [](std::string_view id, std::int64_t d) {
    return span(id, "memcached", "get", d, attrs(R"("db.operation":"get")"));
  };
  // 1000 x 3 = 3000 microseconds stay below the default minimum of 5 ms.
  EXPECT_TRUE(run({mc("m1", 1000), mc("m2", 1000), mc("m3", 1000)}).empty());
  // 900 ms per call is far beyond the slow limits, so the single issue shows that Memcached has no
  // slow check. The title ends in a space because nothing follows the operation.
  auto issues = run({mc("m1", 900000), mc("m2", 900000), mc("m3", 900000)});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "N+1: 3 similar Memcached commands \u00b7 get ");
}

TEST(CallRules, DatastoreDuplicatesByStatement) {
  auto es = [](std::string_view id) {
    return span(id, "elasticsearch", "search", 10,
                attrs(R"("db.operation":"Search","db.statement":"{\"query\": 1}","db.params_hash":"p")"));
  };
  // Two calls of 10 microseconds each: other datastores have no minimum time, so even quick
  // repeats are reported. Statement and params hash agree, which makes the arguments identical.
  auto issues = run({es("e1"), es("e2")});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, "duplicates");
  EXPECT_EQ(issues[0].title, "Duplicate Elasticsearch commands: 2 identical \u00b7 Search ");
}

TEST(CallRules, FamiliesInFixedOrderAfterQueries) {
  // The spans stand in nearly the reverse of the expected order, so keeping trace order would fail
  // the test. With a threshold of 1 every identity is an N+1, even a single call; this is why the
  // two identical Redis reads are not listed as duplicates. They are not listed as slow either,
  // since Redis has no such check.
  auto issues = run({
      span("k1", "kafka", "send", 1, attrs("")),
      span("r1", "redis", "GET a", 900000, attrs(R"("redis.key":"a")")),
      span("r2", "redis", "GET a", 900000, attrs(R"("redis.key":"a")")),
      get("h1", "https://x/a", 900000),
      span("q1", "sql", "q", 900000, attrs(R"("db.fingerprint":"SELECT 1","db.params_hash":"p")")),
  }, {.n_plus_one = 1});
  std::vector<std::string> kinds;
  for (const auto& i : issues) kinds.push_back(i.kind + " " + i.span_ids.front());
  EXPECT_EQ(kinds, (std::vector<std::string>{"n+1 q1", "slow-sql q1", "n+1 h1", "slow-http h1", "n+1 r1", "n+1 k1"}));
}

TEST(ReachesMinTime, MedianTimesCountSaturating) {
  // The fourth span has the largest possible duration, for the overflow check below.
  auto trace = test::trace_of({.spans = {span("a", "x", "a", 1000), span("b", "x", "b", 3000), span("c", "x", "c", 2000),
                                         span("d", "x", "d", INT64_MAX)}});
  const auto& s = trace.spans;
  std::vector<const protocol::Span*> three{&s[0], &s[1], &s[2]};
  EXPECT_TRUE(reaches_min_time(three, 6));   // median 2000 x 3
  EXPECT_FALSE(reaches_min_time(three, 7));
  std::vector<const protocol::Span*> two{&s[0], &s[1]};  // even count: the upper middle
  EXPECT_TRUE(reaches_min_time(two, 6));
  // Both products overflow and are clamped to INT64_MAX, so they compare equal and the minimum
  // counts as reached.
  std::vector<const protocol::Span*> huge{&s[3], &s[3]};
  EXPECT_TRUE(reaches_min_time(huge, INT64_MAX));
  // Here only the minimum is clamped, and 6000 microseconds do not reach it. In the next line it
  // is clamped at the negative end, which any total reaches.
  EXPECT_FALSE(reaches_min_time(three, INT64_MAX));
  EXPECT_TRUE(reaches_min_time(three, INT64_MIN));
}

TEST(SystemNames, DisplayNamesAndBatchHints) {
  EXPECT_EQ(system_display_name("http"), "HTTP calls");
  EXPECT_EQ(system_display_name("google_pubsub"), "Google Pub/Sub");
  // Names without an entry come back unchanged, the empty one included.
  EXPECT_EQ(system_display_name("db"), "db");
  EXPECT_EQ(system_display_name(""), "");
  EXPECT_EQ(system_display_name("MongoDB"), "MongoDB");
  EXPECT_EQ(system_batch_hint("sqs"),
            "Send up to 10 messages at a time with `SendMessageBatch` instead of one `SendMessage` per item.");
  // No batch hint here: Redis calls are their own family, whose hint is fixed in rules_for.
  EXPECT_EQ(system_batch_hint("redis"), std::nullopt);
}

}  // namespace
}  // namespace qb::analysis
