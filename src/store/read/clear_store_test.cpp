/*
 * Runs clear_store against real store files and checks, over a second connection, what is left in
 * the tables. One test clears a filled store twice and then writes to it again, with and without
 * the full-text table. Another gives it a file that lacks the store's tables, and the last lets
 * clears and a writing thread compete for the same file. The counts clear_store returns are
 * compared with row counts read straight from the tables.
 */
#include "store/read/clear_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/read/list_logs.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/read_corpus.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

std::int64_t rows_of(sqlite::Connection& connection, std::string_view table) {
  return testing::scalar(connection, fmt::format("SELECT count(*) FROM {}", table));
}

TEST(ClearStore, EmptiesEveryTableButMetaAndCountsTheTraces) {
  for (bool full_text : {true, false}) {
    SCOPED_TRACE(full_text ? "with logs_fts" : "without logs_fts");
    WrittenStore store;
    testing::write_read_corpus(store);
    sqlite::Connection connection = testing::connect(store.file());
    // Without the table, clear_store must skip logs_fts: a DELETE from a missing table would fail
    // and undo the whole clearing.
    if (!full_text) {
      ASSERT_TRUE(connection.execute("DROP TABLE logs_fts", "drop logs_fts"));
    }
    const std::int64_t traces = rows_of(connection, "traces");
    ASSERT_GT(traces, 0);
    // Keeps the zero counts below from passing merely because a table was empty from the start.
    for (std::string_view table : {"issues", "logs", "calls", "mails", "links", "peers", "w3c", "task_runs"}) {
      ASSERT_GT(rows_of(connection, table), 0) << table << " should hold rows of the corpus";
    }

    auto cleared = clear_store(store.reader());
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(*cleared, traces);
    for (std::string_view table : kStoreTables) {
      if (table == "meta" || table == "log_extra_keys" || (table == "logs_fts" && !full_text)) continue;
      EXPECT_EQ(rows_of(connection, table), 0) << table;
    }
    // No name left, and the row that says so.
    EXPECT_EQ(testing::dump(connection, "SELECT key, logs FROM log_extra_keys"), "'' | 0\n");
    EXPECT_EQ(testing::column(connection, "SELECT key || '=' || value FROM meta"),
              std::vector<std::string>{"version=" + std::string(schema_version())});

    // A second clearing finds no traces and returns 0. It also repeats the steps that don't depend
    // on rows: dropping and remaking the triggers, and replacing the one row of log_extra_keys.
    auto again = clear_store(store.reader());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, 0);

    if (!full_text) continue;  // the writer of this test believes the table is there
    // The writer goes on into the emptied tables.
    store.write(R"([{"id":"after","kind":"http","name":"GET /","start":1000,)"
                R"("logs":[{"time":1001,"level":"info","logger":"app","message":"back again"}]}])");
    auto traces_after = list_traces(store.reader(), "", 10, std::nullopt);
    ASSERT_TRUE(traces_after) << traces_after.error().text();
    ASSERT_EQ(traces_after->rows.size(), 1u);
    EXPECT_EQ(*traces_after->rows[0].find("id")->as_string(), "after");
    auto logs_after = list_logs(store.reader(), "again", 10, std::nullopt);
    ASSERT_TRUE(logs_after) << logs_after.error().text();
    EXPECT_EQ(logs_after->rows.size(), 1u);
  }
}

// The file has a logs table but no traces table, so counting the traces fails before any
// transaction begins, and the row in logs is never touched.
TEST(ClearStore, FileWithoutTheSchemaFailsAndStaysAsItWas) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "other.sqlite3";
  {
    auto connection = open_reader(file);
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_TRUE(connection->execute("CREATE TABLE logs (id INTEGER); INSERT INTO logs VALUES (1)", "other file"));
  }
  auto cleared = clear_store(StoreReader(file));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(cleared.error().message.find("no such table"), std::string::npos) << cleared.error().text();
  sqlite::Connection connection = testing::connect(file);
  EXPECT_EQ(rows_of(connection, "logs"), 1);
}

// The console clears while the writer thread stores batches: each waits for the other's
// transaction, nothing fails, and every trace is either cleared or still listed.
TEST(ClearStore, SucceedsWhileTheWriterWrites) {
  WrittenStore store;
  constexpr int kBatches = 60;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) {
      store.write(fmt::format(R"([{{"id":"w{}","kind":"http","name":"GET /","start":{},)"
                              R"("logs":[{{"time":{},"level":"info","logger":"app","message":"m"}}]}}])",
                              i, 1000 + i, 1000 + i));
      written.fetch_add(1);
    }
  });
  std::int64_t counted = 0;
  int clears = 0;
  // Goes on until the writer has finished all its batches, and for at least three clearings
  // however fast it is.
  while (written.load() < kBatches || clears < 3) {
    auto cleared = clear_store(store.reader());
    if (!cleared) {
      ADD_FAILURE() << cleared.error().text();
      // Leaves only the loop, since the writer must still be joined: destroying a joinable
      // std::thread ends the process.
      break;
    }
    counted += *cleared;
    ++clears;
  }
  writer.join();
  sqlite::Connection connection = testing::connect(store.file());
  const std::int64_t left = rows_of(connection, "traces");
  EXPECT_LE(counted + left, kBatches);  // a trace written between a count and its deletes is not counted
  // Each batch stores one trace with one log record, so equal counts show that no clearing or
  // batch was applied by halves.
  EXPECT_EQ(rows_of(connection, "logs"), left);
  EXPECT_EQ(rows_of(connection, "meta"), 1);

  // Starts after the batches' latest trace, at 1000 + 59 = 1059, so the one-row page must hold it
  // even if some of theirs are left.
  store.write(R"([{"id":"last","kind":"http","name":"GET /","start":999999}])");
  auto page = list_traces(store.reader(), "", 1, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(*page->rows[0].find("id")->as_string(), "last");
}

}  // namespace
}  // namespace qb::store
