#include "store/write/log_extra_keys.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/read/clear_store.hpp"
#include "store/read/written_store.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// The names and counts log_extra_keys holds, or none while it does not say it is exact.
std::optional<std::string> kept(sqlite::Connection& connection) {
  if (testing::scalar(connection, "SELECT count(*) FROM log_extra_keys WHERE key = ''") == 0) return std::nullopt;
  return testing::dump(connection, "SELECT key, logs FROM log_extra_keys WHERE key != '' ORDER BY key");
}

// The same counted from every log record now, by the definition the search box's plain statement
// uses: every name json_each finds in attributes that are JSON.
std::string recounted(sqlite::Connection& connection) {
  return testing::dump(connection,
                       "SELECT json_each.key, count(*) FROM (SELECT attrs FROM logs WHERE json_valid(attrs)) AS logs, "
                       "json_each(logs.attrs) WHERE json_each.key LIKE 'extra.%' GROUP BY json_each.key ORDER BY 1");
}

// A trace whose logs carry these attributes objects (JSON texts), one log each.
std::string trace_with_logs(std::string_view id, std::int64_t start, std::initializer_list<std::string_view> attrs) {
  std::string logs;
  for (std::string_view one : attrs) {
    if (!logs.empty()) logs += ',';
    logs += fmt::format(R"({{"time":{},"level":"info","logger":"app","message":"m","attrs":{}}})", start, one);
  }
  return testing::trace_doc(id, start, fmt::format(R"("logs":[{}])", logs));
}

// The batches written in one call while the writer's own connection refuses the trace `refused`
// (on another connection, the trigger's commit would stop the table being trusted).
std::vector<std::expected<void, StoreError>> write_refusing(Store& store, std::string_view refused,
                                                            std::span<const std::span<const protocol::ReceivedTrace>> batches) {
  sqlite::Connection& writer = store.connection();
  EXPECT_TRUE(writer.execute(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = '{}'"
                                         " BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                                         refused),
                             "install trigger"));
  auto outcomes = write_batches(store, batches);
  EXPECT_TRUE(writer.execute("DROP TRIGGER refuse", "drop trigger"));
  return outcomes;
}

// The names stay those of the stored records through every way the writer adds and deletes them:
// traces stored, a trace sent again with other logs, rotation, and the console's clearing.
TEST(LogExtraKeys, StayExactThroughInsertsReplacementRotationAndClearing) {
  WrittenStore store;
  sqlite::Connection connection = testing::connect(store.file());
  const auto step = [&](const std::string& what, const std::function<void()>& run) {
    SCOPED_TRACE(what);
    run();
    const std::optional<std::string> names = kept(connection);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, recounted(connection));
  };
  step("an empty store", [] {});
  step("traces stored", [&] {
    store.write("[" + trace_with_logs("a", 1, {R"({"extra.user":"u1","extra.team":"core"})", R"({"extra.user":"u2"})"}) +
                "," + trace_with_logs("b", 2, {R"({"EXTRA.Caps":1,"other":2})", R"({})", R"({"extra.":3})"}) + "," +
                trace_with_logs("c", 3, {R"({"extra.user":{"nested":{"extra.inner":1}}})", R"({"\u0065xtra.escaped":1})"}) +
                "]");
  });
  step("a trace sent again with other logs", [&] {
    store.write("[" + trace_with_logs("a", 1, {R"({"extra.order":"o1"})"}) + "]");
  });
  step("a trace sent again without extra names", [&] {
    store.write("[" + trace_with_logs("c", 3, {R"({"other":1})"}) + "]");
  });
  step("the same trace twice in one batch", [&] {
    store.write("[" + trace_with_logs("d", 4, {R"({"extra.order":"o2"})"}) + "," +
                trace_with_logs("d", 4, {R"({"extra.retry":true})"}) + "]");
  });
  step("the same trace twice in one batch, the last without extra names", [&] {
    store.write("[" + trace_with_logs("h", 4, {R"({"extra.order":"o3"})"}) + "," + trace_with_logs("h", 4, {"{}"}) +
                "," + trace_with_logs("d", 4, {R"({"plain":1})"}) + "]");
  });
  step("rotation", [&] {
    store.store().set_max_traces(2);
    store.write("[" + trace_with_logs("e", 5, {R"({"extra.late":1})"}) + "," + trace_with_logs("f", 6, {"{}"}) + "]");
    ASSERT_EQ(testing::scalar(connection, "SELECT count(*) FROM traces"), 2);
    store.store().set_max_traces(1000);
  });
  step("batches sharing one transaction, one rolled back alone and one rotating", [&] {
    const std::vector<protocol::ReceivedTrace> first = {
        testing::received(trace_with_logs("i1", 8, {R"({"extra.one":1})"}))};
    const std::vector<protocol::ReceivedTrace> refused = {
        testing::received(trace_with_logs("r1", 9, {R"({"extra.two":1})"})),
        testing::received(trace_with_logs("i1", 8, {"{}"})),
        testing::received(trace_with_logs("r2", 10, {R"({"extra.three":1})"}))};
    const std::vector<protocol::ReceivedTrace> rotating = {
        testing::received(trace_with_logs("i2", 11, {R"({"extra.one":2,"extra.four":1})"}))};
    const std::span<const protocol::ReceivedTrace> batches[] = {first, refused, rotating};
    store.store().set_max_traces(3);
    const auto outcomes = write_refusing(store.store(), "r2", batches);
    store.store().set_max_traces(1000);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].has_value());
    EXPECT_FALSE(outcomes[1].has_value());
    EXPECT_TRUE(outcomes[2].has_value());
    EXPECT_EQ(testing::scalar(connection, "SELECT count(*) FROM traces WHERE id IN ('r1', 'r2')"), 0);
    EXPECT_EQ(testing::scalar(connection, "SELECT count(*) FROM traces"), 3);
  });
  step("the console's clearing", [&] { ASSERT_TRUE(clear_store(store.reader())); });
  step("traces stored after it", [&] {
    store.write("[" + trace_with_logs("g", 7, {R"({"extra.again":1})"}) + "]");
  });
  EXPECT_EQ(*kept(connection), "'extra.again' | 1\n");
}

// A store of this version written before the table, and a file an SDK wrote while no agent ran:
// the agent's start counts the names again, at the open on a small store, else before its first
// batch (reads walk the records meanwhile).
TEST(LogExtraKeys, CountedAgainWhenTheAgentOpensTheFile) {
  for (const std::int64_t counted_at_open_up_to : {std::int64_t{0}, kIndexAtOpenTraces}) {
    SCOPED_TRACE(counted_at_open_up_to);
    WrittenStore store;
    store.write("[" + trace_with_logs("a", 1, {R"({"extra.user":"u1"})"}) + "]");
    sqlite::Connection connection = testing::connect(store.file());
    // Written before the table was part of the schema, then by an SDK.
    ASSERT_TRUE(connection.execute("DROP TABLE log_extra_keys", "drop the table"));
    ASSERT_TRUE(connection.execute(
        "INSERT INTO logs (trace_id, time, level, level_no, logger, message, attrs) VALUES ('a', 2, 'info', 20, "
        "'app', 'by an SDK', '{\"extra.sdk\":1}')",
        "an SDK's record"));
    store.reopen(counted_at_open_up_to);
    if (counted_at_open_up_to == 0) {
      EXPECT_FALSE(kept(connection).has_value()) << "counted before the first batch only";
      store.write("[]");
    }
    const std::optional<std::string> names = kept(connection);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, "'extra.sdk' | 1\n'extra.user' | 1\n");
  }
}

// Counting again in ranges of rowids between the writer's transactions, while batches replace,
// add and prune records on both sides of the last rowid counted and one batch is rolled back: the
// table that the count becomes is the names of the records then stored. With ranges of one and
// two rowids, the count passes every record in turn.
TEST(LogExtraKeys, CountedAgainInRangesWhileBatchesWrite) {
  for (const std::int64_t rowids : {1, 2, 3}) {
    SCOPED_TRACE(rowids);
    WrittenStore store;
    std::string first = "[";
    for (int n = 0; n < 6; ++n) {
      if (n > 0) first += ',';
      first += trace_with_logs(fmt::format("t{}", n), n,
                               {fmt::format(R"({{"extra.n{}":1,"extra.all":1}})", n), R"({"extra.all":2})"});
    }
    store.write(first + "]");
    sqlite::Connection connection = testing::connect(store.file());
    testing::ScopedRangePacing pacing(rowids);
    store.reopen(0);
    LogExtraKeys& state = store.store().log_extra_keys();
    ASSERT_TRUE(log_extra_keys_refill_due(state));
    const auto check = [&](const std::string& what) {
      SCOPED_TRACE(what);
      const std::optional<std::string> names = kept(connection);
      if (names) {
        EXPECT_EQ(*names, recounted(connection));
      }
    };
    step_log_extra_keys_refill(store.store().connection(), state);
    for (int n = 0; n < 6; ++n) {
      // Each write counts one range first: the replaced trace's records lie below, across and above it.
      const std::string names = fmt::format(R"({{"extra.r{}":1}})", n);
      store.write("[" + trace_with_logs(fmt::format("t{}", (n * 5) % 6), 10 + n, {names}) + "," +
                  trace_with_logs(fmt::format("new{}", n), 20 + n, {R"({"extra.all":1})", "{}"}) + "]");
      check(fmt::format("write {}", n));
      if (n == 0) {
        EXPECT_FALSE(kept(connection).has_value()) << "counted in one go";
      }
      if (n == 2) {
        store.store().set_max_traces(5);  // rotation: the oldest traces go
        store.write("[" + trace_with_logs("t3", 30, {R"({"extra.late":1})"}) + "]");
        store.store().set_max_traces(1000);
        check("rotation");
      }
    }
    // A batch rolled back alone takes its changes to the count back with it.
    const std::vector<protocol::ReceivedTrace> kept_batch = {testing::received(trace_with_logs("k", 40, {"{}"}))};
    const std::vector<protocol::ReceivedTrace> refused = {
        testing::received(trace_with_logs("new0", 41, {"{}"})),
        testing::received(trace_with_logs("refused", 42, {R"({"extra.no":1})"}))};
    const std::span<const protocol::ReceivedTrace> batches[] = {kept_batch, refused};
    const auto outcomes = write_refusing(store.store(), "refused", batches);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].has_value());
    EXPECT_FALSE(outcomes[1].has_value());
    check("a batch rolled back");

    for (int steps = 0; log_extra_keys_refill_due(state) && steps < 1000; ++steps) {
      step_log_extra_keys_refill(store.store().connection(), state);
    }
    const std::optional<std::string> names = kept(connection);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, recounted(connection));
    store.write("[" + trace_with_logs("after", 50, {R"({"extra.after":1})"}) + "]");
    check("kept once counted");
    EXPECT_TRUE(kept(connection).has_value());
  }
}

// A trace whose records hold the last rowids, sent again while the count has passed the first of
// them: SQLite gives its new records the same rowids, one at or below the count's last rowid, which
// the batch counts, and one above it, which a later range counts.
TEST(LogExtraKeys, CountedAgainWhenABatchReusesRowidsTheCountPassed) {
  WrittenStore store;
  store.write("[" + trace_with_logs("a", 1, {R"({"extra.a":1})"}) + "," + trace_with_logs("b", 2, {R"({"extra.b":1})"}) +
              "," + trace_with_logs("c", 3, {R"({"extra.c":1})"}) + "," +
              trace_with_logs("d", 4, {R"({"extra.d":1})", R"({"extra.d":2})"}) + "]");
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_EQ(testing::dump(connection, "SELECT trace_id, id FROM logs WHERE id >= 4 ORDER BY id"), "'d' | 4\n'd' | 5\n");
  testing::ScopedRangePacing pacing(2);
  store.reopen(0);
  LogExtraKeys& state = store.store().log_extra_keys();
  step_log_extra_keys_refill(store.store().connection(), state);  // rowids 1 and 2
  // The write counts rowids 3 and 4 first.
  store.write("[" + trace_with_logs("d", 4, {R"({"extra.e":1})", R"({"extra.f":1})"}) + "]");
  ASSERT_EQ(testing::dump(connection, "SELECT trace_id, id FROM logs WHERE id >= 4 ORDER BY id"), "'d' | 4\n'd' | 5\n");
  EXPECT_FALSE(kept(connection).has_value());
  for (int steps = 0; log_extra_keys_refill_due(state) && steps < 10; ++steps) {
    step_log_extra_keys_refill(store.store().connection(), state);
  }
  const std::optional<std::string> names = kept(connection);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, "'extra.a' | 1\n'extra.b' | 1\n'extra.c' | 1\n'extra.e' | 1\n'extra.f' | 1\n");
}

// Another connection that writes records while the agent runs is none of the writer's: at its next
// batch the writer stops vouching for the table, which reads then pass over, until its next start.
TEST(LogExtraKeys, AnotherWriterMeanwhileMakesTheTableUntrustedUntilTheNextStart) {
  WrittenStore store;
  store.write("[" + trace_with_logs("a", 1, {R"({"extra.user":"u1"})"}) + "]");
  sqlite::Connection connection = testing::connect(store.file());
  ASSERT_TRUE(connection.execute("UPDATE logs SET attrs = '{\"extra.other\":1}'", "another writer"));
  store.write("[" + trace_with_logs("b", 2, {R"({"extra.user":"u2"})"}) + "]");
  EXPECT_FALSE(kept(connection).has_value());
  store.write("[" + trace_with_logs("c", 3, {R"({"extra.user":"u3"})"}) + "]");
  EXPECT_FALSE(kept(connection).has_value()) << "not vouched for again by a later batch";

  store.reopen();
  const std::optional<std::string> names = kept(connection);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, recounted(connection));

  // The same when the writer's next transaction holds several batches and one is refused: the
  // batches are then written again, each in a savepoint, and that transaction must notice the
  // other writer as well.
  ASSERT_TRUE(connection.execute("UPDATE logs SET attrs = '{\"extra.again\":1}' WHERE rowid = 1", "another writer"));
  const std::vector<protocol::ReceivedTrace> good = {testing::received(trace_with_logs("d", 4, {"{}"}))};
  const std::vector<protocol::ReceivedTrace> refused = {testing::received(trace_with_logs("refused", 5, {"{}"}))};
  const std::span<const protocol::ReceivedTrace> batches[] = {good, refused};
  const auto outcomes = write_refusing(store.store(), "refused", batches);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].has_value());
  EXPECT_FALSE(outcomes[1].has_value());
  EXPECT_FALSE(kept(connection).has_value()) << kept(connection).value_or("");
}

}  // namespace
}  // namespace qb::store
