#include "store/services/services_map.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/read_corpus.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"
#include "store/services/kept_peer_groups.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/varied_store.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// The answer with each entry of a list replaced by one name: what the search table compares.
json::Object names_only(json::Object answer) {
  for (auto& [list, entries] : answer) {
    for (json::Value& entry : *entries.as_array()) {
      if (list == "services") {
        entry = *entry.find("id");
      } else if (list == "edges") {
        entry = *entry.find("service")->as_string() + " " + *entry.find("peer")->as_string() + " " +
                *entry.find("direction")->as_string();
      } else if (list == "apps") {
        entry = *entry.find("service")->as_string() + "/" + *entry.find("role")->as_string();
      } else {
        entry = *entry.find("service")->as_string() + " > " + *entry.find("to_service")->as_string();
      }
    }
  }
  return answer;
}

TEST(ServicesMap, AnswersAppsLinksServicesAndEdgesOfTheCorpus) {
  WrittenStore store;
  testing::write_read_corpus(store);
  auto answer = services_map(store.reader(), "");
  ASSERT_TRUE(answer) << answer.error().text();
  // apps: by service, then role ("" for no role, so first); links: role null where apps say "".
  // services: by kind, then the summed total of calls out (database:redis's 20 Redis GETs first);
  // the queue's calls count only checkout's enqueue, its last_seen the task run's "in" row.
  // edges: by total.
  EXPECT_TRUE(testing::same_json(*answer, R"({
    "apps": [
      {"errors": 0, "last_seen": 1718000006500000, "role": "", "runtime": null, "service": "billing",
       "total": 7000, "traces": 1},
      {"errors": 1, "last_seen": 1718000001171000, "role": "api", "runtime": "Go 1.22", "service": "billing",
       "total": 40000, "traces": 1},
      {"errors": 0, "last_seen": 1718000020000000, "role": "", "runtime": "Python 3.12 \u00b7 django 5.1",
       "service": "shop", "total": 6541000, "traces": 10},
      {"errors": 0, "last_seen": 1718000002000000, "role": "worker", "runtime": "Python", "service": "shop",
       "total": 30000, "traces": 1}],
    "edges": [
      {"calls": 20, "direction": "out", "errors": 0, "peer": "database:redis", "role": "http", "service": "shop",
       "total": 210000, "traces": 1},
      {"calls": 3, "direction": "out", "errors": 0, "peer": "database:postgresql/db:5432/shop", "role": "http",
       "service": "shop", "total": 157000, "traces": 2},
      {"calls": 1, "direction": "out", "errors": 0, "peer": "http:http/billing:8000", "role": "http",
       "service": "shop", "total": 50000, "traces": 1},
      {"calls": 1, "direction": "out", "errors": 1, "peer": "database:postgresql/billing-db:5432/billing",
       "role": "api", "service": "billing", "total": 5000, "traces": 1},
      {"calls": 2, "direction": "out", "errors": 0, "peer": "mail:mail", "role": "worker", "service": "shop",
       "total": 3000, "traces": 1},
      {"calls": 1, "direction": "in", "errors": 0, "peer": "queue:redis", "role": "worker", "service": "shop",
       "total": 1500, "traces": 1},
      {"calls": 2, "direction": "out", "errors": 0, "peer": "cache:redis/default", "role": "http", "service": "shop",
       "total": 1200, "traces": 1},
      {"calls": 1, "direction": "out", "errors": 0, "peer": "mail:mail", "role": "http", "service": "shop",
       "total": 1000, "traces": 1},
      {"calls": 1, "direction": "out", "errors": 0, "peer": "queue:redis", "role": "http", "service": "shop",
       "total": 800, "traces": 1}],
    "links": [
      {"errors": 1, "peer": "http:http/billing:8000", "role": null, "service": "shop", "to_role": "api",
       "to_service": "billing", "total": 40000, "traces": 1}],
    "services": [
      {"address": null, "aliases": ["default"], "calls": 2, "errors": 0, "id": "cache:redis/default",
       "kind": "cache", "last_seen": 1718000001000000, "namespace": "default", "port": null, "system": "redis",
       "total": 1200},
      {"address": null, "aliases": ["redis"], "calls": 20, "errors": 0, "id": "database:redis", "kind": "database",
       "last_seen": 1718000020000000, "namespace": null, "port": null, "system": "redis", "total": 210000},
      {"address": "db", "aliases": ["default", "replica"], "calls": 3, "errors": 0,
       "id": "database:postgresql/db:5432/shop", "kind": "database", "last_seen": 1718000010000000,
       "namespace": "shop", "port": 5432, "system": "postgresql", "total": 157000},
      {"address": "billing-db", "aliases": ["default"], "calls": 1, "errors": 1,
       "id": "database:postgresql/billing-db:5432/billing", "kind": "database", "last_seen": 1718000001171000,
       "namespace": "billing", "port": 5432, "system": "postgresql", "total": 5000},
      {"address": "billing", "aliases": [], "calls": 1, "errors": 0, "id": "http:http/billing:8000", "kind": "http",
       "last_seen": 1718000001000000, "namespace": null, "port": 8000, "system": "http", "total": 50000},
      {"address": null, "aliases": [], "calls": 3, "errors": 0, "id": "mail:mail", "kind": "mail",
       "last_seen": 1718000002000000, "namespace": null, "port": null, "system": "mail", "total": 4000},
      {"address": null, "aliases": [], "calls": 1, "errors": 0, "id": "queue:redis", "kind": "queue",
       "last_seen": 1718000002000000, "namespace": null, "port": null, "system": "redis", "total": 800}]
  })"));
}

TEST(ServicesMap, SearchNarrowsAppsAndLinksByTraceAndTheRestByPeer) {
  WrittenStore store;
  testing::write_read_corpus(store);
  const testing::GoldenCase cases[] = {
      {"kind:database",  // no app is a database
       R"({"apps": [], "edges": ["shop database:redis out", "shop database:postgresql/db:5432/shop out",
           "billing database:postgresql/billing-db:5432/billing out"], "links": [],
           "services": ["database:redis", "database:postgresql/db:5432/shop",
                        "database:postgresql/billing-db:5432/billing"]})"},
      {"service:billing",  // billing calls nobody: the link is shop's
       R"({"apps": ["billing/", "billing/api"], "edges": ["billing database:postgresql/billing-db:5432/billing out"],
           "links": [], "services": ["database:postgresql/billing-db:5432/billing"]})"},
      {"shop",  // free text: service names, peer texts and aliases
       R"({"apps": ["shop/", "shop/worker"], "edges": ["shop database:postgresql/db:5432/shop out"],
           "links": ["shop > billing"], "services": ["database:postgresql/db:5432/shop"]})"},
      {"replica",
       R"({"apps": [], "edges": ["shop database:postgresql/db:5432/shop out"], "links": [],
           "services": ["database:postgresql/db:5432/shop"]})"},
      {"role:worker",
       R"({"apps": ["shop/worker"], "edges": ["shop mail:mail out", "shop queue:redis in"], "links": [],
           "services": ["mail:mail", "queue:redis"]})"},
      {"system:go", R"({"apps": ["billing/api"], "edges": [], "links": [], "services": []})"},
  };
  testing::expect_goldens(cases, [&](std::string_view search) -> std::expected<json::Object, StoreError> {
    auto answer = services_map(store.reader(), search);
    if (!answer) return answer;
    return names_only(std::move(*answer));
  });
}

TEST(ServicesMap, EmptyStoreAndLinksWithoutAnOutgoingW3cRow) {
  WrittenStore store;
  auto empty = services_map(store.reader(), "");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(testing::same_json(*empty, R"({"apps": [], "edges": [], "links": [], "services": []})"));

  // A called_by link the SDK recorded itself: its calling span has no W3C row, so no peer.
  store.write(R"([{"id":"web","kind":"http","name":"GET /","start":1,"duration":5,"attrs":{"service.name":"web"}},)"
              R"({"id":"api","kind":"http","name":"GET /a","start":2,"duration":3,)"
              R"("attrs":{"service.name":"api","service.role":"backend"},)"
              R"("links":[{"kind":"called_by","trace_id":"web","span_id":"s9"}]}])");
  auto answer = services_map(store.reader(), "");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(testing::same_json(*answer->find("links"), R"([{"errors": 0, "peer": null, "role": null,
      "service": "web", "to_role": "backend", "to_service": "api", "total": 3, "traces": 1}])"));
}

TEST(RuntimeLabel, JoinsLanguageVersionAndFramework) {
  struct Case {
    std::optional<std::string_view> language, version, framework;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"python", "3.12.4", "django 5.1.3", "Python 3.12 \u00b7 django 5.1"},
      {"python", std::nullopt, std::nullopt, "Python"},
      {"python", "3", "flask", "Python 3 \u00b7 flask"},
      {"python", std::nullopt, "rails ", "Python \u00b7 rails"},  // nothing after the space
      {"ruby", "3.3.0", "rails 7.1.3.2 beta", "Ruby 3.3 \u00b7 rails 7.1"},
      {"\u00e9lan", "1.2.3.4", std::nullopt, "\u00c9lan 1.2"},
      {"\u00dflang", std::nullopt, std::nullopt, "SSlang"},  // full upper-casing may give more characters
      {std::nullopt, "3.12", "django 5", std::nullopt},
      {"", "3.12", "django 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language.value_or("(none)")));
    EXPECT_EQ(runtime_label(c.language, c.version, c.framework), c.label);
  }
  EXPECT_EQ(short_version("3.12.4"), "3.12");
  EXPECT_EQ(short_version("3"), "3");
  EXPECT_EQ(short_version(""), "");
  EXPECT_EQ(role_expression("caller"), "qb_attr(caller.attrs, \'service.role\')");
}

// The peers, apps and links are counted in C++ from walks cut into key ranges; on a store with
// every kind of trace, and after each value that only another writer of the file would store, the
// answer is the plain statements' byte for byte, whether the ranges hold one, two or three entries
// or the whole walk. Time ranges of a few traces walk them by start; ranges of a few entries make
// every time range long, so the same searches walk whole indexes too.
// Once with the peers' kept tallies, which answer the searches on the groups' own columns, and once
// as a large store written before them reads, walking the peers rows.
class QuickServicesMap : public ::testing::TestWithParam<bool> {};

TEST_P(QuickServicesMap, GivesWhatThePlainSqlGives) {
  const bool kept = GetParam();
  WrittenStore store;
  testing::write_varied_store(store, 300);
  sqlite::Connection connection = testing::connect(store.file());
  if (kept) {
    auto clause = build_where("", kPeersSearch);
    ASSERT_TRUE(clause.has_value());
    auto answered = kept_peer_groups(connection, "", *clause);
    ASSERT_TRUE(answered.has_value()) << answered.error().text();
    EXPECT_TRUE(answered->has_value());
  } else {
    for (std::string_view trigger : kTallyTriggers) {
      ASSERT_TRUE(connection.execute(fmt::format("DROP TRIGGER {}", trigger), "drop a trigger").has_value());
    }
  }
  // Every search by every pacing on the store as written; after an odd value (when most reads have
  // gone to the plain statements) the whole walks and ranges of three entries for a few searches.
  const auto same = [&](const std::string& when) {
    for (const char* search : {"", "kind:app", "kind:database", "service:shop", "role:api", "shop", "system:python",
                               "since:2024-06-10T06:13:20.050Z", "until:2024-06-10T06:13:20.100Z",
                               "since:2024-06-10T06:13:20.050Z until:2024-06-10T06:13:20.100Z role:api",
                               "since:2024-06-10T06:13:20.140Z", "nothing"}) {
      const auto plain = detail::services_map_by_sql(store.reader(), search);
      const bool few = std::string_view(search) == "" || std::string_view(search) == "since:2024-06-10T06:13:20.050Z";
      for (const std::int64_t entries : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{1} << 30}) {
        if (when != "as written" && (entries < 3 || (!few && entries == 3))) continue;
        SCOPED_TRACE(fmt::format("{} / {} / ranges of {}", when, search, entries));
        testing::ScopedRangePacing pacing(entries);
        EXPECT_TRUE(testing::same_answer(services_map(store.reader(), search), plain));
      }
    }
  };
  const testing::StoreChange odd[] = {
      // Of equally late rows the first stored gives the group's latest columns (address here), also
      // where the tallies answer: these rows share kind and system.
      {"a group's equally late rows that differ in address",
       "INSERT INTO peers (trace_id, start, service, role, peer, kind, system, address, direction, calls, duration, "
       "errors) SELECT 'v00298', max(start) + 1, 'shop', 'api', 'tied', 'database', 'postgresql', 'stored first', 'out', "
       "1, 1, 0 FROM peers UNION ALL SELECT 'v00297', max(start) + 1, 'shop', 'api', 'tied', 'database', 'postgresql', "
       "'stored last', 'out', 1, 1, 0 FROM peers"},
      // The group's latest row, and of equally late ones the first stored (not the first in the
      // index), gives its kind and system.
      {"a group whose rows disagree",
       "INSERT INTO peers (trace_id, start, service, role, peer, kind, system, direction, calls, duration, errors) "
       "VALUES ('v00300', 1, 'shop', 'api', 'odd', 'database', 'older', 'out', 1, 1, 0), ('v00299', 2, 'shop', "
       "'api', 'odd', 'database', 'tied, stored first', 'out', 1, 1, 0), ('v00001', 2, 'shop', 'api', 'odd', "
       "'cache', 'tied, stored last', 'out', 1, 1, 0)"},
      // Links of every count, so that groups of equal counts keep the order of their columns.
      {"links that tie", "INSERT INTO links (trace_id, kind, linked_trace, linked_span) SELECT id, 'called_by', "
                         "'v00' || printf('%03d', (rowid * 7) % 40), 'none' FROM traces WHERE id LIKE 'v001%'"},
      {"a trace without an id",
       "INSERT INTO traces (id, kind, name, start, duration, status, queries, db_time, issues, issue_kinds, errors, "
       "logs, mails, db_aliases, cache_aliases, service, attrs, doc) SELECT NULL, kind, name, start, duration, status, "
       "queries, db_time, issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, service, attrs, doc "
       "FROM traces WHERE id = 'v00010'"},
      {"an alias that is a blob", "UPDATE peers SET alias = X'00' WHERE rowid = (SELECT MIN(rowid) FROM peers)"},
      {"a negative duration", "UPDATE peers SET duration = -3 WHERE rowid = (SELECT MAX(rowid) FROM peers)"},
      {"a port that is text", "UPDATE peers SET port = 'http' WHERE rowid = (SELECT MIN(rowid) FROM peers WHERE "
                              "port IS NOT NULL)"},
      {"a called trace's negative duration", "UPDATE traces SET duration = -5 WHERE id = 'v00001'"},
      {"a peer that is a number", "UPDATE w3c SET peer = 7 WHERE rowid = (SELECT MIN(rowid) FROM w3c WHERE side = "
                                  "'out' AND peer IS NOT NULL)"},
      {"a role that is a number", "UPDATE traces SET attrs = json_set(attrs, '$.\"service.role\"', 5) WHERE id = "
                                  "'v00004'"},
      {"a language that is an object", "UPDATE traces SET attrs = json_set(attrs, '$.\"telemetry.sdk.language\"', "
                                       "json('{\"a\":1}')) WHERE id = 'v00008'"},
  };
  testing::after_each_change(connection, odd, same);
}

INSTANTIATE_TEST_SUITE_P(KeptOrWalked, QuickServicesMap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kept" : "Walked"; });

// How many steps SQLite's virtual machine takes for every statement of the connections opened
// while one lives: what a read walks, counted without a clock.
class VmSteps {
 public:
  VmSteps() {
    steps_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  VmSteps(const VmSteps&) = delete;
  VmSteps& operator=(const VmSteps&) = delete;
  ~VmSteps() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }

  std::int64_t of(const std::function<void()>& read) {
    const std::int64_t before = steps_;
    read();
    return steps_ - before;
  }

 private:
  static int count(unsigned type, void*, void* stmt, void*) {
    if (type == SQLITE_TRACE_PROFILE) steps_ += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &count, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<std::int64_t> steps_{0};
};

// since: and until: narrow what the read walks to the traces and peers rows of their time range, so
// that a recent time range costs a store of any size what its own rows cost.
TEST(ServicesMap, ATimeRangeNarrowsWhatTheReadWalks) {
  WrittenStore store;
  testing::write_varied_store(store, 300);
  VmSteps steps;
  const auto read = [&](std::string_view search) {
    return steps.of([&] {
      auto answer = services_map(store.reader(), search);
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_FALSE(answer->find("apps")->as_array()->empty()) << search;
    });
  };
  const std::int64_t every = read("");
  // The last 20 of 300 traces (7 %), and 20 in the middle.
  for (const char* search : {"since:2024-06-10T06:13:20.140Z",
                             "since:2024-06-10T06:13:20.070Z until:2024-06-10T06:13:20.080Z"}) {
    SCOPED_TRACE(search);
    EXPECT_LT(read(search) * 4, every) << every;
  }
}

}  // namespace
}  // namespace qb::store
