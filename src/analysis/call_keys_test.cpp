/*
 * Checks that the direct key reader and the route through classify_call and keys_of_call agree.
 * The first test feeds one trace of mixed spans through a single reader and a single key buffer,
 * and compares each field with keys built afresh from the classified call. The second compares
 * identity, title key, argument id and read flag with literal text, since two routes that changed
 * together would still agree with each other.
 */
#include "analysis/detail/call_keys.hpp"

#include <gtest/gtest.h>

#include "analysis/detail/test_support.hpp"

namespace qb::analysis {
namespace {

using test::span;

// The reader's own paths for HTTP, Redis and cache calls must give exactly the keys of the Call
// that classify_call builds. One reader reads every span of one trace in turn, so each case also
// runs with buffers left over from the cases before it (longer texts, other families).
TEST(CallKeyReader, GivesTheKeysOfTheClassifiedCall) {
  // The texts differ in length, letter case, JSON type and script, and some attributes are empty,
  // null or left out, so that fallbacks are compared as well as the plain case. Order matters: r7
  // names c0 as its parent, and short texts follow long ones to show up anything kept in the
  // buffers.
  const std::vector<std::string> spans = {
      span("h1", "http.client", "GET", 1, R"({"url.full":"https://api.test:8443/v1/users/42?x=1","http.request.method":"get"})"),
      span("h2", "http.client", "POST", 1, R"({"url.full":"http://u:p@host.test:80/a/550e8400-e29b-41d4-a716-446655440000#f"})"),
      span("h3", "http.client", "https://name.test/only/in/name/7", 1, R"({"server.address":"srv.test"})"),
      span("h4", "http.client", "GET", 1, R"({"url.full":"no-scheme.test","http.request.method":""})"),
      span("h5", "http.client", "GET", 1, R"({"url.full":"https://x.test/é/12","http.request.method":"straße"})"),
      span("h6", "http.client", "GET", 1, R"({"url.full":"https://x.test/","http.request.method":7,"server.address":3})"),
      span("h7", "http.client", "GET", 1, R"({"url.full":"https://x.test/0123456789abcdef0/9","http.request.method":"HEAD"})"),
      span("r1", "redis", "GET user:42", 1, R"({"redis.key":"user:42"})"),
      span("r2", "redis", "  hgetall   session:550e8400-e29b-41d4-a716-446655440000", 1,
           R"({"redis.key":"session:550e8400-e29b-41d4-a716-446655440000","redis.alias":"sessions"})"),
      span("r3", "redis", "SET k", 1, R"({"db.operation":"get ","redis.alias":{"b":1,"a":[2]}})"),
      span("r4", "redis", "", 1, R"({"redis.key":"","redis.alias":0})"),
      span("r5", "redis", "ſet x", 1, R"({"redis.key":7})"),
      span("r6", "redis", "GET x", 1, R"({"db.operation":"\u212Aeys","redis.key":"x","redis.alias":true})"),
      span("c0", "cache", "get", 1, R"({"cache.key":"menu:1"})"),
      span("r7", "redis", "GET menu:1", 1, R"({"redis.key":"menu:1"})", "c0"),  // for the cache: not judged
      span("c1", "cache", "GET", 1, R"({"cache.key":"menu:1","cache.alias":"local","cache.hit":true})"),
      span("c2", "cache", "Get_Many", 1, R"({"cache.op":"set","cache.key":"a b 12 "})"),
      span("c3", "cache", "get", 1, R"({"cache.op":null,"cache.alias":1.5})"),
      span("c4", "cache", "get ", 1, R"({"cache.op":"HAS_KEY","cache.key":"k"})"),
      span("c5", "cache", "x", 1, R"({"cache.op":["a"],"cache.key":"ĸey:1"})"),
      span("m1", "mongodb", "find", 1, R"({"db.operation":"find","db.collection.name":"users_12","db.statement":"{\"a\": 1}"})"),
      span("g1", "grpc", "Charge", 1, R"({"rpc.service":"pay.Payments","rpc.method":"Charge"})"),
      span("k1", "kafka", "send", 1, R"({"messaging.destination.name":"orders-7"})"),
      span("q1", "sql", "SELECT 1", 1, R"({"db.statement":"SELECT 1"})"),
      span("t1", "template", "render", 1),
  };
  auto trace = test::trace_of({.spans = spans});
  // The loop below walks the parsed trace, so a span lost in parsing would otherwise go
  // uncompared.
  ASSERT_EQ(trace.spans.size(), spans.size());
  detail::CallKeyReader reader(trace);
  // Declared outside the loop on purpose: read() must overwrite what the previous span left here,
  // including longer strings.
  detail::CallKeys got;
  int judged = 0;
  for (const protocol::Span& s : trace.spans) {
    SCOPED_TRACE(s.id);
    const std::optional<Call> call = classify_call(trace, s);
    // The reader should accept a span just when it classifies as a call, is not SQL, and has
    // either no via or the direct one. SQL belongs to the query rules, and a Redis command issued
    // for a cache call is counted through that cache call.
    const bool want_read = call && call->family != kFamilySql && (!call->via || *call->via == kViaDirect);
    ASSERT_EQ(reader.read(s, got), want_read);
    if (!want_read) continue;
    ++judged;
    // A fresh object for each span, so the expected side cannot carry leftovers that would hide
    // the same leftovers in the reader's result.
    detail::CallKeys want;
    detail::keys_of_call(s, *call, want);
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.system, want.system);
    EXPECT_EQ(got.identity, want.identity);
    EXPECT_EQ(got.title_key_at, want.title_key_at);
    EXPECT_EQ(got.argument_id, want.argument_id);
    EXPECT_EQ(got.read, want.read);
  }
  // Without this count the test would also pass if both ways rejected nearly everything. 25 spans
  // less r7, q1 and t1 leave 22.
  EXPECT_EQ(judged, 22);  // all but the Redis command for the cache, the query and the template
}

// A few keys written out, so that a change to both ways at once still shows.
TEST(CallKeyReader, KeysOfTypicalCalls) {
  struct Case {
    const char* name;
    std::string span;
    std::string_view identity;
    // The tail of the identity from title_key_at on. For "redis GET user:{id}" the offset is 6,
    // which leaves "GET user:{id}"; for HTTP it is 0 and the two texts are equal.
    std::string_view title_key;
    std::string_view argument_id;
    bool read;
  };
  const Case cases[] = {
      {"http path templated, query dropped",
       span("h", "http.client", "GET", 1, R"({"url.full":"https://api.test/users/42?x=1"})"), "GET api.test/users/{id}",
       "GET api.test/users/{id}", "GET https://api.test/users/42?x=1", true},
      {"http write", span("h", "http.client", "GET", 1, R"({"url.full":"https://api.test/a","http.request.method":"post"})"),
       "POST api.test/a", "POST api.test/a", "POST https://api.test/a", false},
      {"redis key read", span("r", "redis", "get user:42", 1, R"({"redis.key":"user:42"})"), "redis GET user:{id}",
       "GET user:{id}", "redis GET user:42", true},
      {"redis without key", span("r", "redis", "PING", 1), "redis PING ", "PING ", "redis PING ", false},
      {"cache get", span("c", "cache", "GET", 1, R"({"cache.key":"menu:1"})"), "default get menu:{id}",
       "default get menu:{id}", "default get menu:1", true},
      {"cache without key", span("c", "cache", "set", 1), "default set", "default set", "default set ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own trace, reader and keys, so these expectations do not depend on the
    // order of the table.
    auto trace = test::trace_of({.spans = {c.span}});
    detail::CallKeyReader reader(trace);
    detail::CallKeys keys;
    ASSERT_TRUE(reader.read(trace.spans[0], keys));
    EXPECT_EQ(keys.identity, c.identity);
    EXPECT_EQ(std::string_view(keys.identity).substr(keys.title_key_at), c.title_key);
    EXPECT_EQ(keys.argument_id, c.argument_id);
    EXPECT_EQ(keys.read, c.read);
  }
}

}  // namespace
}  // namespace qb::analysis
