/*
 * Checks how spans become peers, from attribute JSON to the rows of a whole trace. The `span`
 * helper turns a kind and JSON text into a span. The first test passes single spans through
 * `classify_peer` and compares the result by `peer_text` and alias. The other two give whole
 * traces to `trace_peers` and check how spans are merged, summed and ordered.
 */
#include "store/services/peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace qb::store {
namespace {

// Attributes that are not a JSON object fail the calling test but still give a span, with no
// attributes: the function returns a value, and gtest's ASSERT macros work only in functions
// returning void.
protocol::Span span(std::string kind, std::string_view attrs, std::int64_t duration = 0, std::string status = "ok") {
  protocol::Span s;
  s.id = "s";
  s.kind = std::move(kind);
  s.duration = duration;
  s.status = std::move(status);
  auto parsed = json::parse(attrs);
  EXPECT_TRUE(parsed && parsed->as_object()) << attrs;
  if (parsed && parsed->as_object()) s.attrs = *parsed->as_object();
  return s;
}

TEST(ClassifyPeer, NamesTheSystemEachKindOfSpanReaches) {
  struct Case {
    const char* kind;
    const char* attrs;
    const char* text;  // peer_text, or "" for no peer
    // "" when the peer has no alias
    const char* alias;
  };
  // Several rows pin a fallback. An sql span with neither address nor namespace takes its alias as
  // namespace, hence "/default"; a cache without an address does so even when db.namespace is
  // given. A messaging.system of false is not truthy, so channel.send goes on to db.system. A port
  // written as "5432" or 5432.0 is no integer and is dropped.
  const Case cases[] = {
      {"sql", "{}", "database:sql/default", "default"},
      {"sql", R"({"db.vendor": "mysql", "server.address": "db", "server.port": 3306})", "database:mysql/db:3306", "default"},
      {"sql", R"({"db.system": "postgresql", "db.vendor": "x", "db.namespace": "shop", "db.alias": "main"})",
       "database:postgresql/shop", "main"},
      {"redis", R"({"server.port": 6379})", "database:redis/None:6379", "redis"},
      {"redis", R"({"redis.alias": "", "db.namespace": "0"})", "database:redis/0", "redis"},
      {"cache", R"({"cache.system": "locmem", "db.namespace": "ignored"})", "cache:locmem/default", "default"},
      {"cache", R"({"cache.alias": "sessions", "server.address": "mc", "db.namespace": "n"})", "cache:cache/mc/n", "sessions"},
      {"mail", "{}", "mail:mail", ""},
      {"http.client", R"({"url.scheme": "https", "server.address": "api", "server.port": 443})", "http:https/api:443", ""},
      {"http.client", "{}", "", ""},
      {"http.client", R"({"db.system": "elasticsearch"})", "database:elasticsearch", ""},
      {"grpc", R"({"server.address": "inventory"})", "http:grpc/inventory", ""},
      {"rpc", R"({"rpc.system": "jsonrpc", "server.address": "h"})", "http:jsonrpc/h", ""},
      {"kafka", "{}", "queue:kafka", ""},
      {"messaging", R"({"messaging.system": "nats"})", "queue:nats", ""},
      {"task.enqueue", R"({"messaging.system": "redis"})", "queue:redis", ""},
      {"task.enqueue", R"({"messaging.system": false})", "", ""},
      {"channel.send", R"({"messaging.system": false, "db.system": "redis"})", "database:redis", ""},
      {"template", "{}", "", ""},
      {"sql", R"({"server.address": "db", "server.port": "5432"})", "database:sql/db", "default"},
      {"sql", R"({"server.address": "db", "server.port": 5432.0})", "database:sql/db", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.attrs);
    std::optional<PeerRecord> peer = classify_peer(span(c.kind, c.attrs));
    if (*c.text == '\0') {
      EXPECT_EQ(peer, std::nullopt);
      continue;
    }
    ASSERT_TRUE(peer.has_value());
    // The text leaves the alias out, so the alias needs a check of its own.
    EXPECT_EQ(peer_text(*peer), c.text);
    EXPECT_EQ(peer->alias.value_or(""), c.alias);
  }
}

TEST(TracePeers, AddsUpSpansOfOnePeerAndEndsWithTheQueueOfATaskRun) {
  protocol::Trace trace;
  trace.kind = "task";
  trace.attrs = *json::parse(R"({"messaging.system": "redis", "task.queue_wait": 1500, "server.address": "r"})")->as_object();
  const char* db = R"({"db.system": "postgresql", "server.address": "db", "server.port": 5432, "db.namespace": "shop"})";
  // Spans one, three and four share a peer: 3 calls, 10 + 20 + 30 = 60, one error. The last
  // differs only in its alias, "replica" against the fallback "default", and so gets a row of its
  // own though its peer text is the same.
  trace.spans = {span("sql", db, 10), span("cache", "{}", 1), span("sql", db, 20, "error"), span("sql", db, 30),
                 span("sql", R"({"db.system": "postgresql", "server.address": "db", "server.port": 5432,
                                 "db.namespace": "shop", "db.alias": "replica"})", 5)};
  std::vector<TracePeer> peers = trace_peers(trace);
  // Two databases, one cache and the incoming queue; the checks below index all four, so a wrong
  // size must stop the test.
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peer_text(peers[0].peer), "database:postgresql/db:5432/shop");
  EXPECT_EQ((std::tuple{peers[0].calls, peers[0].duration, peers[0].errors}), (std::tuple{3, 60, 1}));
  EXPECT_EQ(peer_text(peers[1].peer), "cache:cache/default");
  EXPECT_EQ(peers[2].peer.alias, "replica");
  EXPECT_EQ(peers[3].direction, "in");
  EXPECT_EQ(peer_text(peers[3].peer), "queue:redis/r");
  EXPECT_EQ((std::tuple{peers[3].calls, peers[3].duration, peers[3].errors}), (std::tuple{1, 1500, 0}));

  trace.kind = "http";  // only a task run has an incoming queue
  EXPECT_EQ(trace_peers(trace).size(), 3u);
  trace.spans.clear();
  EXPECT_TRUE(trace_peers(trace).empty());
}

// A trace that reaches many peers, each met again later: one row per peer in the order of its first
// span, whatever the number of peers.
TEST(TracePeers, ManyPeersKeepTheOrderOfTheirFirstSpan) {
  protocol::Trace trace;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      // 7 and 300 share no factor, so the 300 aliases are distinct and come out of numeric order:
      // a0, a7, a14. With an address set the alias does not become the namespace, so it alone
      // separates these peers. Their number takes the lookup well past the 16 rows at which it
      // turns from a linear search to the hash set.
      const std::string alias = fmt::format(R"({{"db.alias": "a{}", "server.address": "db"}})", (i * 7) % 300);
      trace.spans.push_back(span("sql", alias, i + 1, round == 1 && i % 2 == 0 ? "error" : "ok"));
    }
  }
  const std::vector<TracePeer> peers = trace_peers(trace);
  ASSERT_EQ(peers.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers[i].peer.alias, fmt::format("a{}", (i * 7) % 300));
    // Both rounds give a peer the same duration, and only the second marks even positions as
    // errors: at i = 4, a28 has 2 calls, 5 + 5 = 10 and 1 error.
    EXPECT_EQ((std::tuple{peers[i].calls, peers[i].duration, peers[i].errors}),
              (std::tuple{2, 2 * (i + 1), i % 2 == 0 ? 1 : 0}));
  }
}

}  // namespace
}  // namespace qb::store
