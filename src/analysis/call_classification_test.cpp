/*
 * Checks how a span becomes a Call and how ids inside its text become "{id}". Most tests are
 * tables: a row holds the input and the expected parts, and SCOPED_TRACE names the row that
 * failed. Single spans go through classify_one, which wraps the span in a trace of its own. The
 * ancestor tests build whole traces instead, because a Redis command's via depends on the spans
 * above it, and they compare the one-off functions with a classifier that remembers its walks. A
 * generated-text test holds the ASCII byte scan equal to the regular expressions.
 */
#include <gtest/gtest.h>

#include "analysis/call.hpp"
#include "analysis/detail/templatize_ids.hpp"
#include "analysis/detail/test_support.hpp"
#include "analysis/rules.hpp"

namespace qb::analysis {
namespace {

using test::span;

// The span has no parent, so a Redis command classified here is always direct. The trace is local
// and gone once this returns, so a Call must not refer to anything inside it.
std::optional<Call> classify_one(std::string_view kind, std::string_view name, std::string_view attrs) {
  auto trace = test::trace_of({.spans = {span("s", kind, name, 1, attrs)}});
  return classify_call(trace, trace.spans[0]);
}

TEST(TemplatizeIds, UuidsHexRunsAndNumbers) {
  // A word is a run of letters, digits and underscores, and is replaced only as a whole: "item_5"
  // is one word and not all digits, so it stays, while "3.14" is two words of digits around a dot.
  // In "x-abcdefabcdef" the dash starts a UUID attempt that fails after eight digits, and twelve
  // hexadecimal letters are short of the sixteen needed. The two rows with non-ASCII text skip the
  // byte scan and go through the patterns.
  const std::pair<const char*, const char*> cases[] = {
      {"/users/42/orders/7", "/users/{id}/orders/{id}"},
      {"user:42", "user:{id}"},
      {"v2 item_5 abc123", "v2 item_5 abc123"},
      {"3.14", "{id}.{id}"},
      {"/o/0123456789abcdef", "/o/{id}"},            // 16 hex digits
      {"/o/ABCDEFABCDEFABCD", "/o/{id}"},            // case-insensitive
      {"/o/abcdefabcdefabc", "/o/abcdefabcdefabc"},  // 15 letters a-f stay
      {"/o/123456789012345", "/o/{id}"},             // 15 decimal digits are a number
      {"/u/550e8400-e29b-41d4-a716-446655440000/x", "/u/{id}/x"},
      {"/u/550E8400-E29B-41D4-A716-446655440000", "/u/{id}"},
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "{id}"},  // a UUID of letters only
      {"k/abcdefABCDEFabcd", "k/{id}"},                  // a hex run of letters only
      {"x-abcdefabcdef", "x-abcdefabcdef"},
      {"n=\u0661\u0662", "n={id}"},              // Arabic-Indic digits are digits
      {"\u00e942", "\u00e942"},                  // a letter before the digits: no boundary
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(templatize_ids(text), want);
  }
}

// ASCII text takes a byte scan instead of the three patterns; both must agree on every text. The
// alphabet is dense in the characters that decide: hex digits, dashes, word and non-word bytes.
TEST(TemplatizeIds, AsciiScanAgreesWithPatterns) {
  constexpr std::string_view kAlphabet = "0123456789abcdefABCDEF-_g/:.x {}";
  // The fixed seed makes each run produce the same texts, so a failure can be repeated. It must
  // not be zero: shifts and xors of zero give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string uuid = "550e8400-e29b-41d4-a716-446655440000";
  int uuids_replaced = 0;
  int changed = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Counts steps, not characters: 0 to 47 of them, and a step that adds a UUID piece can append
    // up to 36 characters at once.
    const std::size_t length = next() % 48;
    for (std::size_t i = 0; i < length; ++i) {
      if (next() % 29 == 0) {
        // The length is 0 to 36, so about one piece in 37 is whole. The cut ones make the UUID
        // match fail part-way, where the scan has to carry on from the next character as the
        // patterns do.
        text += uuid.substr(0, next() % (uuid.size() + 1));  // whole or cut UUIDs
      } else {
        text += kAlphabet[next() % kAlphabet.size()];
      }
    }
    const std::string scanned = detail::templatize_ascii_ids(text);
    // Ends the test at the first disagreement and prints the text that caused it.
    ASSERT_EQ(scanned, detail::templatize_ids_by_patterns(text)) << text;
    // Counts texts where no whole UUID is left. That includes one with a word character in front,
    // as in "g550e8400-...": the UUID match is refused there, but the last group is twelve digits
    // and still becomes "{id}" as a number.
    if (text.find(uuid) != std::string::npos && scanned.find(uuid) == std::string::npos) ++uuids_replaced;
    if (scanned != text) ++changed;
  }
  // The generator must reach the interesting cases, or the agreement proves little.
  EXPECT_GT(uuids_replaced, 100);
  EXPECT_GT(changed, 5000);
}

TEST(SqlVerb, FirstWordUpperCased) {
  // The fallback to "SQL" comes before the parentheses are stripped. Empty or blank text has no
  // first word and gives "SQL", while "(( x" has the first word "((", which strips down to nothing
  // and stays empty. The ideographic space U+3000 counts as blank, and upper-casing follows
  // Unicode, so one letter can become two.
  const std::pair<const char*, const char*> cases[] = {
      {"select * from t", "SELECT"}, {"  (SELECT 1)", "SELECT"}, {"(( x", ""},   {"", "SQL"},
      {" \u3000 ", "SQL"},           {"stra\u00dfe x", "STRASSE"}, {"insert\tinto", "INSERT"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sql_verb(text), want);
  }
}

TEST(FamilyOfKind, ExactKindsOnly) {
  // A kind added to or removed from the table must change this number too.
  EXPECT_EQ(kKindFamilies.size(), 16u);
  EXPECT_EQ(family_of_kind("mongodb"), kFamilyDatastore);
  EXPECT_EQ(family_of_kind("http.client"), kFamilyHttp);
  // Matching is exact, so another case or a trailing space is enough to miss. "task.enqueue" has
  // no family although it decides the via of the Redis commands below it.
  for (const char* kind : {"SQL", "transaction", "task.enqueue", "mail", "otel", "opensearch", "sql "}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(family_of_kind(kind), std::nullopt);
    EXPECT_EQ(classify_one(kind, "x", "{}"), std::nullopt);
  }
}

TEST(ClassifyCall, SqlDefaultsAndOddFingerprints) {
  auto call = classify_one("sql", "select id from t", "{}");
  ASSERT_TRUE(call);
  // Without attributes the span name stands in for the fingerprint, and so also for the statement;
  // its first word gives the verb.
  EXPECT_EQ(*call, (Call{.system = "sql", .target = "default", .op = "SELECT", .template_ = "select id from t",
                         .name = "select id from t", .statement = "select id from t", .family = kFamilySql}));

  // A null fingerprint is still present, so its text "None" is used and the name "q" is not. Only
  // a missing attribute falls back to the name.
  call = classify_one("sql", "q", R"({"db.fingerprint":null,"db.system":true,"db.vendor":"pg"})");
  EXPECT_EQ(call->template_, "None");
  EXPECT_EQ(call->op, "NONE");
  EXPECT_EQ(call->vendor, std::nullopt);  // a truthy non-string system names no vendor
  // An empty db.system is not truthy, so the vendor comes from db.vendor, unlike the true above.
  // db.statement fills the statement alone; the verb and template still come from the fingerprint
  // or name.
  call = classify_one("sql", "q", R"({"db.system":"","db.vendor":"pg","db.alias":"replica","db.params_hash":"h",
                                      "db.statement":"SELECT 1 -- full"})");
  EXPECT_EQ(call->vendor, "pg");
  EXPECT_EQ(call->target, "replica");
  EXPECT_EQ(call->params_hash, "h");
  EXPECT_EQ(call->statement, "SELECT 1 -- full");
}

TEST(ClassifyCall, SystemsOfGenericKinds) {
  struct Case {
    const char* kind;
    const char* attrs;
    const char* system;
    std::string_view family;
    const char* target;
    const char* op;
    const char* templ;
  };
  // An empty db.system is a string that was found, so it replaces the fallback "db" and, with no
  // namespace, empties the target as well. Kinds such as "grpc" and "kafka" are their own system.
  // For "orders.7" the target keeps the raw name and only the template gets "{id}"; "orders_42" is
  // a single word and stays.
  const Case cases[] = {
      {"db", R"({"db.system":"MongoDB"})", "mongodb", kFamilyDatastore, "mongodb", "", ""},
      {"db", "{}", "db", kFamilyDatastore, "db", "", ""},
      {"db", R"({"db.system":""})", "", kFamilyDatastore, "", "", ""},
      {"mongodb", R"({"db.namespace":"shop","db.operation":"find","db.collection.name":"orders_42"})", "mongodb",
       kFamilyDatastore, "shop", "find", "orders_42"},
      {"grpc", R"({"rpc.service":"S","rpc.method":"M"})", "grpc", kFamilyRpc, "S", "M", "S/M"},
      {"rpc", "{}", "rpc", kFamilyRpc, "", "", "/"},
      {"messaging", "{}", "messaging", kFamilyMessaging, "", "publish", ""},
      {"kafka", R"({"messaging.destination.name":"orders.7"})", "kafka", kFamilyMessaging, "orders.7", "publish",
       "orders.{id}"},
      {"messaging", R"({"messaging.system":"RabbitMQ","messaging.operation":"send"})", "rabbitmq", kFamilyMessaging,
       "", "send", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.attrs);
    auto call = classify_one(c.kind, "n", c.attrs);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->system, c.system);
    EXPECT_EQ(call->family, c.family);
    EXPECT_EQ(call->target, c.target);
    EXPECT_EQ(call->op, c.op);
    EXPECT_EQ(call->template_, c.templ);
    // The Redis branch alone sets via, and the cache branch alone sets hit.
    EXPECT_EQ(call->via, std::nullopt);
    EXPECT_EQ(call->hit, std::nullopt);
  }
}

TEST(ClassifyCall, HttpParts) {
  struct Case {
    const char* name;
    const char* attrs;
    const char* op;
    const char* target;
    const char* templ;
  };
  // The URL is cut in order: scheme, then everything from the first "?" or "#", then the split at
  // the first slash. Cutting the query first keeps the slash in "h:1/p?q=/r" out of the split. The
  // host is what follows the last "@" and precedes the colon. Without url.full the span name is
  // parsed the same way, so "GET /users/7" yields the target "GET " with its space. An empty
  // server.address still overrides the host.
  const Case cases[] = {
      {"GET", R"({"url.full":"https://me:pw@api.example.com:8443/orders/42?x=1#top"})", "GET", "api.example.com",
       "/orders/{id}"},
      {"GET", R"({"url.full":"https://api.example.com","http.request.method":"post"})", "POST", "api.example.com",
       "/"},
      {"GET /users/7", "{}", "GET", "GET ", "/users/{id}"},
      {"x", R"({"url.full":"http://h/a#b?c","server.address":""})", "GET", "", "/a"},
      {"x", R"({"url.full":"h:1/p?q=/r"})", "GET", "h", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto call = classify_one("http.client", c.name, c.attrs);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->system, "http");
    EXPECT_EQ(call->op, c.op);
    EXPECT_EQ(call->target, c.target);
    EXPECT_EQ(call->template_, c.templ);
  }
}

TEST(ClassifyCall, CacheAndRedisParts) {
  // With no cache.op the span name becomes the op, in lower case.
  auto cache = classify_one("cache", "GET_MANY", R"({"cache.hit":false,"cache.key":"user:7","cache.system":"redis"})");
  EXPECT_EQ(cache->op, "get_many");
  EXPECT_EQ(cache->target, "default");
  EXPECT_EQ(cache->template_, "user:{id}");
  EXPECT_EQ(cache->hit, false);
  EXPECT_EQ(cache->vendor, "redis");
  // Only a JSON boolean sets hit; 0 and "false" leave it unset, which differs from a recorded
  // miss.
  EXPECT_EQ(classify_one("cache", "get", R"({"cache.hit":0})")->hit, std::nullopt);
  EXPECT_EQ(classify_one("cache", "get", R"({"cache.hit":"false"})")->hit, std::nullopt);

  // The op is the first word of the name, past the leading blanks, but the template comes from
  // redis.key alone. The statement keeps the name untouched.
  auto redis = classify_one("redis", "  get user:7", R"({"redis.key":"user:7"})");
  EXPECT_EQ(redis->op, "GET");
  EXPECT_EQ(redis->target, "redis");
  EXPECT_EQ(redis->template_, "user:{id}");
  EXPECT_EQ(redis->statement, "  get user:7");
  EXPECT_EQ(redis->via, kViaDirect);
  // An empty db.operation is present, so the name is not consulted.
  EXPECT_EQ(classify_one("redis", "GET k", R"({"db.operation":""})")->op, "");
}

TEST(CallVia, NearestCacheOrEnqueueAncestor) {
  struct Case {
    const char* name;
    std::vector<std::string> spans;  // the last one is the Redis command
    std::string_view want;
  };
  // In the cycle row the walk marks a, then b, then meets a again and stops with nothing found,
  // hence direct. In the last row both spans are called "p", and the parent is the first, a cache;
  // taking the second would give direct.
  const Case cases[] = {
      {"no parent", {span("r", "redis", "GET", 1)}, kViaDirect},
      {"parent cache", {span("c", "cache", "get", 1), span("r", "redis", "GET", 1, "{}", "c")}, kViaCache},
      {"grandparent enqueue",
       {span("t", "task.enqueue", "e", 1), span("m", "view", "v", 1, "{}", "t"), span("r", "redis", "GET", 1, "{}", "m")},
       kViaTask},
      {"nearest decides",
       {span("t", "task.enqueue", "e", 1), span("c", "cache", "c", 1, "{}", "t"), span("r", "redis", "GET", 1, "{}", "c")},
       kViaCache},
      {"unknown parent", {span("r", "redis", "GET", 1, "{}", "nope")}, kViaDirect},
      {"cycle ends", {span("a", "x", "a", 1, "{}", "b"), span("b", "x", "b", 1, "{}", "a"), span("r", "redis", "G", 1, "{}", "a")},
       kViaDirect},
      {"first of equal ids", {span("p", "cache", "1", 1), span("p", "x", "2", 1), span("r", "redis", "G", 1, "{}", "p")},
       kViaCache},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = test::trace_of({.spans = c.spans});
    const protocol::Span& redis = trace.spans.back();
    EXPECT_EQ(call_via(trace, redis), c.want);
    // The classifier reads the trace through a pointer and indexes it at the first Redis command,
    // so the trace must outlive it and keep its spans in place.
    CallClassifier classifier(trace);
    EXPECT_EQ(classifier.classify(redis)->via, c.want);
    EXPECT_EQ(classify_call(trace, redis)->via, c.want);
  }
}

// Why each Redis command ran, over every shape a parent structure can take: the nearest cache or
// task.enqueue ancestor, found through the first span of each id. Recorded from the walk that went
// up one parent at a time for at most as many steps as the trace has spans; every way in (call_via,
// a classifier, classify_call, and the call rules, which leave out all but direct commands) must
// give the same.
TEST(CallVia, EveryShapeOfParentsGivesTheSameReason) {
  using test::Node;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::string want;  // "<id>=<via>" of each Redis command in order
  };
  // The order of the nodes is the order in which commands are asked about, so later ones can meet
  // answers left by earlier walks. In the cycle through an enqueue, r1 walks r2 then t and leaves
  // "task" on both; r2 then starts at t and finds it answered. A command that is its own parent
  // marks itself, meets the mark and ends as direct.
  const Case cases[] = {
      {"chain to a cache", {{"c", "cache", ""}, {"f", "view", "c"}, {"r", "redis", "f"}}, "r=cache"},
      {"chain: the nearest decides",
       {{"t", "task.enqueue", ""}, {"c", "cache", "t"}, {"r1", "redis", "c"}, {"t2", "task.enqueue", "c"},
        {"r2", "redis", "t2"}},
       "r1=cache r2=task"},
      {"chain of commands under a cache",
       {{"c", "cache", ""}, {"r1", "redis", "c"}, {"r2", "redis", "r1"}, {"r3", "redis", "r2"}, {"r4", "redis", ""}},
       "r1=cache r2=cache r3=cache r4=direct"},
      {"cycle without cache or enqueue", {{"a", "view", "b"}, {"b", "view", "a"}, {"r", "redis", "a"}}, "r=direct"},
      {"cycle through a cache", {{"a", "view", "b"}, {"b", "cache", "c"}, {"c", "view", "a"}, {"r", "redis", "a"}},
       "r=cache"},
      {"cycle of commands", {{"r1", "redis", "r2"}, {"r2", "redis", "r3"}, {"r3", "redis", "r1"}},
       "r1=direct r2=direct r3=direct"},
      {"cycle of commands through an enqueue",
       {{"r1", "redis", "r2"}, {"r2", "redis", "t"}, {"t", "task.enqueue", "r1"}},
       "r1=task r2=task"},
      {"tail into a cycle through an enqueue",
       {{"a", "view", "b"}, {"b", "task.enqueue", "a"}, {"f", "view", "a"}, {"r", "redis", "f"}}, "r=task"},
      {"self-parent command", {{"r", "redis", "r"}}, "r=direct"},
      {"self-parent cache", {{"c", "cache", "c"}, {"r", "redis", "c"}}, "r=cache"},
      {"two roots", {{"c", "cache", ""}, {"r1", "redis", "c"}, {"v", "view", ""}, {"r2", "redis", "v"}},
       "r1=cache r2=direct"},
      {"repeated ids: the first span of an id is the parent",
       {{"p", "cache", ""}, {"p", "view", ""}, {"r1", "redis", "p"}, {"q", "view", ""}, {"q", "cache", ""},
        {"r2", "redis", "q"}},
       "r1=cache r2=direct"},
      {"a command sharing its id with its parent", {{"x", "cache", ""}, {"x", "redis", "x"}}, "x=cache"},
      {"repeated ids part-way up a chain",
       {{"c", "cache", ""}, {"x", "view", "c"}, {"x", "view", "gone"}, {"r", "redis", "x"}}, "r=cache"},
      {"missing parents", {{"f", "view", "gone"}, {"r1", "redis", "f"}, {"r2", "redis", "gone"}},
       "r1=direct r2=direct"},
  };
  // Thresholds this low let even one direct command raise an issue, so the rules show exactly
  // which commands they kept.
  protocol::Thresholds every_group{.n_plus_one = 1, .n_plus_one_min_ms = 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> spans;
    for (const Node& n : c.nodes) {
      // One command on one key from one line: the call rules put every direct one in one group.
      const std::string_view attrs = n.kind == "redis" ? R"({"db.operation":"GET","redis.key":"k","code.origin":"o"})" : n.attrs;
      spans.push_back(span(n.id, n.kind, n.id, 1, attrs, n.parent));
    }
    const protocol::Trace trace = test::trace_of({.spans = spans});
    // Shared by all commands of the trace, so its remembered reasons are tested against call_via
    // and classify_call, which build a fresh index for each command that has a parent.
    CallClassifier classifier(trace);
    std::string got;
    std::vector<std::string> direct;
    for (const protocol::Span& s : trace.spans) {
      if (s.kind != "redis") continue;
      const std::string_view via = call_via(trace, s);
      got += (got.empty() ? "" : " ") + s.id + "=" + std::string(via);
      EXPECT_EQ(classifier.classify(s)->via, via);
      EXPECT_EQ(classify_call(trace, s)->via, via);
      if (via == kViaDirect) direct.push_back(s.id);
    }
    EXPECT_EQ(got, c.want);
    const std::vector<protocol::Issue> issues = call_rules(trace, every_group);
    // Must stop the test on a mismatch, since issues[0] is read next.
    ASSERT_EQ(issues.size(), direct.empty() ? 0u : 1u);
    if (!direct.empty()) {
      // Both lists are in trace order, so a command wrongly kept, dropped or moved shows up here.
      EXPECT_EQ(issues[0].span_ids, direct);
    }
  }
}

}  // namespace
}  // namespace qb::analysis
