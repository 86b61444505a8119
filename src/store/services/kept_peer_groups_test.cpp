#include "store/services/kept_peer_groups.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "store/read/clear_store.hpp"
#include "store/read/written_store.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"
#include "store/testing/store_test_support.hpp"
#include "store/testing/varied_store.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// The tallies as the peers rows give them now: what the triggers must have kept. The sums of a
// tally that counts an odd row (which the reads don't use) are left out: the triggers add a text as
// SQLite's arithmetic reads it, where sum() makes the total a real.
constexpr const char* kTallies =
    "SELECT service, role, peer, direction, kind, system, traces, row_count, iif(odd = 0, calls, NULL), iif(odd = 0, total, "
    "NULL), iif(odd = 0, errors, NULL), odd FROM peer_tallies ORDER BY 1, 2, 3, 4, 5, 6";
constexpr const char* kRecounted =
    "SELECT service, role, peer, direction, kind, system, count(DISTINCT trace_id), count(*), iif(sum(odd) = 0, "
    "sum(calls), NULL), iif(sum(odd) = 0, sum(duration), NULL), iif(sum(odd) = 0, sum(errors), NULL), sum(odd) FROM "
    "(SELECT *, NOT (typeof(service) = 'text' AND typeof(role) = 'text' AND typeof(peer) = 'text' AND "
    "typeof(direction) = 'text' AND typeof(kind) = 'text' AND typeof(system) = 'text' AND typeof(trace_id) = 'text' "
    "AND typeof(alias) IN ('text', 'null') AND typeof(start) = 'integer' AND typeof(calls) = 'integer' AND calls >= 0 "
    "AND typeof(duration) = 'integer' AND duration >= 0 AND typeof(errors) = 'integer' AND errors >= 0) AS odd FROM "
    "peers) GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6";
constexpr const char* kAliasTallies = "SELECT * FROM peer_alias_tallies ORDER BY 1, 2, 3, 4, 5, 6, 7";
constexpr const char* kAliasesRecounted =
    "SELECT service, role, peer, direction, kind, system, alias, count(*) FROM peers WHERE alias IS NOT NULL GROUP BY "
    "1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7";

// Whatever writes, replaces, rotates, clears or changes the peers rows, the writer or another writer
// of the file, the tallies are what the rows add up to.
TEST(PeerTallies, AddUpToWhatTheRowsHold) {
  WrittenStore store;
  testing::write_varied_store(store, 120);
  sqlite::Connection connection = testing::connect(store.file());
  const auto write_again = [&](int first, int count) {
    std::string batch = "[";
    for (int n = first; n < first + count; ++n) batch += (n != first ? "," : "") + testing::varied_trace(n);
    store.write(batch + "]");
  };
  const auto run = [&](const char* sql) {
    return [&connection, sql] { ASSERT_TRUE(connection.execute(sql, "change the peers rows").has_value()) << sql; };
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"as written", [] {}},
      {"traces sent again", [&] { write_again(10, 40); }},
      {"rotation", [&] {
         store.store().set_max_traces(60);
         write_again(120, 30);
       }},
      {"a row of another kind in a group", run("UPDATE peers SET kind = 'cache' WHERE rowid = (SELECT max(rowid) FROM peers)")},
      {"a row moved to another trace", run("UPDATE peers SET trace_id = (SELECT max(trace_id) FROM peers) WHERE rowid = "
                                           "(SELECT min(rowid) FROM peers)")},
      {"odd values", run("UPDATE peers SET alias = X'00', calls = -1 WHERE rowid % 5 = 0; UPDATE peers SET duration = "
                         "'long' WHERE rowid % 7 = 0")},
      {"rows another writer adds", run("INSERT INTO peers (trace_id, start, service, role, peer, kind, system, alias, "
                                       "direction, calls, duration, errors) SELECT trace_id, start, service, role, peer, "
                                       "kind, system, 'copy', direction, calls, duration, errors FROM peers WHERE rowid % "
                                       "3 = 0")},
      {"rows another writer deletes", run("DELETE FROM peers WHERE rowid % 4 = 1")},
      {"the console's clearing", [&] { ASSERT_TRUE(clear_store(store.reader()).has_value()); }},
      {"traces written after it", [&] { write_again(0, 30); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    auto tallied = has_peer_tallies(connection);
    ASSERT_TRUE(tallied.has_value());
    EXPECT_TRUE(*tallied);
    EXPECT_EQ(testing::dump(connection, kTallies), testing::dump(connection, kRecounted));
    EXPECT_EQ(testing::dump(connection, kAliasTallies), testing::dump(connection, kAliasesRecounted));
    const bool cleared = std::string_view(change.name) == "the console's clearing";
    EXPECT_EQ(testing::dump(connection, "SELECT count(*) = 0 FROM peers"), cleared ? "1\n" : "0\n");
  }
}

// The tallies answer the searches on the groups' own columns and leave the rest to the walk; what
// they answer is checked against the plain statement in services_map_test.cpp.
TEST(PeerTallies, AnswerOnlyWhatTheyCanTell) {
  WrittenStore store;
  testing::write_varied_store(store, 60);
  sqlite::Connection connection = testing::connect(store.file());
  const auto answers = [&](std::string_view search) {
    auto clause = build_where(search, kPeersSearch);
    EXPECT_TRUE(clause.has_value());
    auto kept = kept_peer_groups(connection, search, *clause);
    EXPECT_TRUE(kept.has_value()) << kept.error().text();
    return kept.has_value() && kept->has_value();
  };
  struct Case {
    const char* search;
    bool answered;
  };
  const Case cases[] = {
      {"", true},
      {"kind:database", true},
      {"kind:app", true},
      {"service:shop role!=api", true},
      {"system:postgresql,redis", true},
      {"db", false},
      {"since:2024-06-10T06:13:20.050Z", false},
      {"kind:database until:2024-06-10T06:13:20.100Z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(answers(c.search), c.answered) << c.search;

  // A group whose rows the search keeps differ in kind; then a row of another type in a tally.
  ASSERT_TRUE(connection
                  .execute("UPDATE peers SET kind = 'other' WHERE rowid = (SELECT max(peers.rowid) FROM peers JOIN "
                           "peer_tallies USING (service, role, peer, direction, kind, system) WHERE kind = 'database' "
                           "AND peer_tallies.traces > 1)",
                           "split a group")
                  .has_value());
  EXPECT_FALSE(answers(""));
  EXPECT_TRUE(answers("kind:database"));
  ASSERT_TRUE(connection.execute("UPDATE peers SET calls = 1.5 WHERE kind = 'cache'", "odd calls").has_value());
  EXPECT_FALSE(answers("kind:cache"));
  EXPECT_TRUE(answers("kind:database"));

  // Sums past 64 bits, which the triggers and the open's filling make reals rather than fail on.
  ASSERT_TRUE(connection
                  .execute("INSERT INTO peers (trace_id, start, service, role, peer, kind, "
                           "system, direction, calls, duration, errors) VALUES ('huge', 1, 'shop', '', 'vast', 'http', "
                           "'http', 'out', 1, 9000000000000000000, 0), ('huge', 2, 'shop', '', 'vast', 'http', 'http', "
                           "'out', 1, 9000000000000000000, 0); DROP TABLE peer_tallies",
                           "sums past 64 bits")
                  .has_value());
  store.reopen();
  EXPECT_EQ(testing::dump(connection, "SELECT typeof(total) FROM peer_tallies WHERE peer = 'vast'"), "'real'\n");
  EXPECT_FALSE(answers("kind:http"));
  EXPECT_TRUE(answers("kind:database"));

  // Without the tallies (a large store written before them) the map walks the rows.
  for (std::string_view trigger : kTallyTriggers) {
    ASSERT_TRUE(connection.execute(fmt::format("DROP TRIGGER {}", trigger), "drop a trigger").has_value());
  }
  EXPECT_FALSE(answers("kind:database"));
  // The console's clearing gives such a store the tallies, which an empty store fills at once.
  ASSERT_TRUE(clear_store(store.reader()).has_value());
  auto tallied = has_peer_tallies(connection);
  ASSERT_TRUE(tallied.has_value());
  EXPECT_TRUE(*tallied);
}

}  // namespace
}  // namespace qb::store
