#include "store/read/counts.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "store/read/completion_values.hpp"
#include "json/writer.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/read_corpus.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/varied_store.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// The empty service is no filter; a service narrows everything to its traces, their calls and
// logs, and the issues seen in them.
TEST(CountsAndValues, PerService) {
  WrittenStore store;
  testing::write_read_corpus(store);
  const testing::GoldenCase counts_cases[] = {
      // http: checkout, charge, orders-list, dashboard; graphql: "GraphQL ..." and "graphql ...".
      {"",
       R"({"errors": 1, "issues": 1, "sections": {"graphql": 2, "http": 4, "jobs": 1, "rpc": 1,
           "systems": [{"family": "sql", "label": "Database", "system": "sql"},
                       {"family": "redis", "label": "Redis", "system": "redis"},
                       {"family": "cache", "label": "Cache", "system": "cache"},
                       {"family": "http", "label": "HTTP calls", "system": "http"}],
           "tasks": 2, "websockets": 3}})"},
      // The slow query is shop's, the error billing's: each service counts the issues of its traces.
      {"shop",
       R"({"errors": 0, "issues": 1, "sections": {"graphql": 2, "http": 3, "jobs": 1, "rpc": 0,
           "systems": [{"family": "sql", "label": "Database", "system": "sql"},
                       {"family": "redis", "label": "Redis", "system": "redis"},
                       {"family": "cache", "label": "Cache", "system": "cache"},
                       {"family": "http", "label": "HTTP calls", "system": "http"}],
           "tasks": 2, "websockets": 3}})"},
      {"billing",
       R"({"errors": 1, "issues": 0, "sections": {"graphql": 0, "http": 1, "jobs": 0, "rpc": 1,
           "systems": [{"family": "sql", "label": "Database", "system": "sql"}], "tasks": 0, "websockets": 0}})"},
      {"nobody",
       R"({"errors": 0, "issues": 0, "sections": {"graphql": 0, "http": 0, "jobs": 0, "rpc": 0, "systems": [],
           "tasks": 0, "websockets": 0}})"},
  };
  const testing::GoldenCase values_cases[] = {
      {"",
       R"({"db": ["default", "replica"], "extra": ["extra.attempt", "extra.user"], "job": ["migrate"],
           "logger": ["billing", "shop.dashboard", "shop.orders", "shop.payments", "shop.tasks"],
           "ops": {"cache": ["get"], "http": ["POST"], "redis": ["GET"], "sql": ["INSERT", "SELECT"]},
           "queue": ["emails"], "route": ["/charges", "/dashboard", "/graphql", "/orders", "/orders/{id}/checkout"],
           "rpc": ["Billing/Refund"],
           "targets": {"cache": ["default"], "http": ["billing"], "redis": ["redis"], "sql": ["default", "replica"]},
           "task": ["deliver_webhook", "send_receipt"]})"},
      {"billing",
       R"({"db": ["default"], "extra": [], "job": [], "logger": ["billing"], "ops": {"sql": ["INSERT"]}, "queue": [],
           "route": ["/charges"], "rpc": ["Billing/Refund"], "targets": {"sql": ["default"]}, "task": []})"},
      {"nobody",
       R"({"db": [], "extra": [], "job": [], "logger": [], "ops": {}, "queue": [], "route": [], "rpc": [],
           "targets": {}, "task": []})"},
  };
  testing::expect_goldens(counts_cases, [&](std::string_view service) { return counts(store.reader(), service); });
  testing::expect_goldens(values_cases,
                          [&](std::string_view service) { return completion_values(store.reader(), service); });
}

// SDKs write the store too: one log whose attributes are not JSON would make json_each fail the
// whole answer; it only adds no name, whether the agent's next start has counted the names again
// (log_extra_keys) or not yet (a walk of the records).
TEST(CompletionValues, LogAttributesThatAreNotJsonAddNoName) {
  WrittenStore store;
  testing::write_read_corpus(store);
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_TRUE(connection.execute("UPDATE logs SET attrs = '{\"extra.broken\": ' WHERE message = 'payment retry'",
                                 "spoil attrs"));
  for (const std::int64_t counted_at_open_up_to : {std::int64_t{0}, kIndexAtOpenTraces}) {
    SCOPED_TRACE(counted_at_open_up_to);
    store.reopen(counted_at_open_up_to);
    auto answer = completion_values(store.reader(), "");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(testing::same_json(*answer->find("extra"), R"(["extra.user"])"));
  }
}

TEST(CountsAndValues, EmptyStore) {
  WrittenStore store;
  auto answer = counts(store.reader(), "");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(testing::same_json(*answer, R"({"errors": 0, "issues": 0, "sections": {"graphql": 0, "http": 0,
      "jobs": 0, "rpc": 0, "systems": [], "tasks": 0, "websockets": 0}})"));
  auto values = completion_values(store.reader(), "");
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_TRUE(testing::same_json(*values, R"({"db": [], "extra": [], "job": [], "logger": [], "ops": {},
      "queue": [], "route": [], "rpc": [], "targets": {}, "task": []})"));
}

// Systems by family rank (families outside the known ones last), then by system bytewise.
TEST(Counts, SystemsSortByFamilyRankThenName) {
  WrittenStore store;
  store.write(R"([{"id":"t","kind":"http","name":"GET /","start":1}])");
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_TRUE(connection.execute(
      "INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, error, start, duration) "
      "VALUES ('t', 'a', 'k1', 'custom', 'custom', '', '', '', '', 0, 1, 1), "
      "('t', 'b', 'k2', 'http', 'http', '', '', '', '', 0, 1, 1), "
      "('t', 'c', 'k3', 'memcached', 'cache', '', '', '', '', 0, 1, 1), "
      "('t', 'd', 'k4', 'cache', 'cache', '', '', '', '', 0, 1, 1), "
      "('t', 'e', 'k5', 'sqs', 'messaging', '', '', '', '', 0, 1, 1), "
      "('t', 'f', 'k6', 'sql', 'sql', '', '', '', '', 0, 1, 1), "
      "('t', 'g', 'k7', 'aaa', 'zzz', '', '', '', '', 0, 1, 1)",
      "calls of every family"));
  auto answer = counts(store.reader(), "");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(testing::same_json(*answer->find("sections")->find("systems"), R"([
      {"family": "sql", "label": "Database", "system": "sql"},
      {"family": "cache", "label": "Cache", "system": "cache"},
      {"family": "cache", "label": "Memcached", "system": "memcached"},
      {"family": "messaging", "label": "Amazon SQS", "system": "sqs"},
      {"family": "http", "label": "HTTP calls", "system": "http"},
      {"family": "zzz", "label": "aaa", "system": "aaa"},
      {"family": "custom", "label": "custom", "system": "custom"}])"));
}

// Counts and values read distinct values a seek at a time, and walk issues, traces, a service's
// traces with their logs and calls, and logs in key ranges, where the plain statements read every
// row: on a store with every kind of trace, and once more after each value that only another writer
// of the file would store, both give the same bytes for every service, whether the ranges hold
// one, two or three entries or the whole walk.
TEST(CountsAndValues, SeeksGiveWhatThePlainSqlGives) {
  WrittenStore store;
  testing::write_varied_store(store, 300);
  sqlite::Connection connection = testing::connect(store.file());
  // Each odd value is stored as an SDK stores it while no agent runs, so the agent's next start
  // counts the log attribute names again: at the open, or (on a large store) not yet, when the
  // records are walked. Every pacing on the store as written; after an odd value, ranges of three
  // and the whole walks.
  const auto same = [&](const std::string& when) {
    for (const std::int64_t counted_at_open_up_to : {std::int64_t{0}, kIndexAtOpenTraces}) {
      store.reopen(counted_at_open_up_to);
      for (const char* service : {"", "shop", "billing", "nobody"}) {
        const auto plain_counts = detail::counts_by_sql(store.reader(), service);
        const auto plain_values = detail::completion_values_by_sql(store.reader(), service);
        for (const std::int64_t entries : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{1} << 30}) {
          if ((when != "as written" || counted_at_open_up_to != 0) && entries < 3) continue;
          SCOPED_TRACE(fmt::format("{} / service {} / ranges of {} / names counted at the open: {}", when, service,
                                   entries, counted_at_open_up_to != 0));
          testing::ScopedRangePacing pacing(entries);
          EXPECT_TRUE(testing::same_answer(counts(store.reader(), service), plain_counts));
          EXPECT_TRUE(testing::same_answer(completion_values(store.reader(), service), plain_values));
        }
      }
    }
  };
  const testing::StoreChange odd[] = {
      {"two families outside the ranks under one system, the later one stored first",
       "INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, error, start, "
       "duration) VALUES ('v00001', 'x', 'k1', 'odd', 'zeta', 't', 'o', '', '', 0, 1, 1), ('v00001', 'y', 'k2', "
       "'odd', 'alpha', 't', 'o', '', '', 0, 1, 1)"},
      {"texts that are not UTF-8", "UPDATE calls SET target = 'db' || X'FF', op = 'get' || X'C3' WHERE rowid IN "
                                   "(SELECT rowid FROM calls WHERE system = 'redis' LIMIT 2)"},
      {"extra keys escaped and in capitals",
       "UPDATE logs SET attrs = '{\"\\u0065xtra.escaped\":1,\"EXTRA.Caps\":2}' WHERE rowid = (SELECT MIN(rowid) "
       "FROM logs)"},
      {"attributes that are not JSON", "UPDATE logs SET attrs = '{\"extra.broken\": ' WHERE rowid = (SELECT "
                                       "MAX(rowid) FROM logs)"},
      {"a fingerprint that is not text", "UPDATE issues SET fingerprint = CAST(fingerprint AS BLOB) WHERE rowid = "
                                         "(SELECT MIN(rowid) FROM issues)"},
      {"a task queue that is a number", "UPDATE traces SET attrs = json_set(attrs, '$.\"task.queue\"', 7) WHERE id = "
                                        "'v00007'"},
      {"a task name that is a blob", "UPDATE traces SET name = X'6A6F62' WHERE id = 'v00017'"},
      {"a route that is a blob", "UPDATE traces SET route = X'2F78' WHERE id = 'v00002'"},
      {"a logger that is a blob", "UPDATE logs SET logger = X'6C6F67' WHERE rowid = (SELECT MIN(rowid) FROM logs)"},
      {"a family that is a blob", "UPDATE calls SET family = X'7A' WHERE rowid = (SELECT MIN(rowid) FROM calls)"},
      {"a trace without an id",
       "INSERT INTO traces (id, kind, name, start, duration, status, queries, db_time, issues, issue_kinds, errors, "
       "logs, mails, db_aliases, cache_aliases, service, attrs, doc) SELECT NULL, kind, name, start, duration, status, "
       "queries, db_time, issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, service, attrs, doc "
       "FROM traces WHERE id = 'v00010'"},
      // Both fail the counts alike from here on.
      {"a trace kind that is a blob", "UPDATE traces SET kind = X'6874' WHERE id = 'v00003'"},
      {"an issue kind that is a blob", "UPDATE issues SET kind = X'6E2B31' WHERE rowid = (SELECT MAX(rowid) FROM issues)"},
  };
  testing::after_each_change(connection, odd, same);
}

}  // namespace
}  // namespace qb::store
