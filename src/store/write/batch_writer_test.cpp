#include "store/write/batch_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/testing/store_test_support.hpp"

namespace qb::store {
namespace {

using testing::column;
using testing::connect;
using testing::dump;
using testing::received;
using testing::scalar;
using testing::trace_doc;

// A trace with one row in every per-trace table, its own issue, and a start that orders it; `copy`
// tells copies of one trace apart by their log message.
std::string full_trace(int n, int copy = 0) {
  const std::string id = fmt::format("T{:03}", n);
  return trace_doc(id, 1000 + n, fmt::format(R"("attrs": {{"w3c.trace_id": "w{0}", "w3c.parent_span_id": "p{0}"}},
      "spans": [{{"id": "s1", "kind": "sql", "name": "SELECT {0}", "start": 1, "attrs": {{"server.address": "db"}}}},
                {{"id": "s2", "kind": "mail", "name": "m", "start": 1}},
                {{"id": "s3", "kind": "task.enqueue", "name": "t", "start": 1, "attrs": {{"task.id": "k{0}"}}}}],
      "logs": [{{"time": 1, "level": "info", "logger": "l", "message": "message {0} copy{1}"}}],
      "links": [{{"kind": "follows", "trace_id": "X", "span_id": "x"}}],
      "issues": [{{"fingerprint": "f{0}", "fingerprint_version": 1, "kind": "n+1", "title": "t"}}])", n, copy));
}

// Per-trace tables and the rows full_trace makes in each.
constexpr std::pair<const char*, int> kRowsPerTrace[] = {
    {"logs", 1},  {"calls", 1}, {"issue_traces", 1}, {"mails", 1},     {"links", 1},
    {"peers", 2}, {"w3c", 1},   {"task_enqueues", 1}, {"task_runs", 0},
};

std::vector<protocol::ReceivedTrace> batch_of(int first, int count) {
  std::vector<protocol::ReceivedTrace> batch;
  for (int n = first; n < first + count; ++n) batch.push_back(received(full_trace(n)));
  return batch;
}

// Every per-trace table holds the rows of exactly the listed traces, no more and no fewer.
void expect_whole_traces(sqlite::Connection& db, const std::vector<std::string>& ids) {
  EXPECT_EQ(column(db, "SELECT id FROM traces ORDER BY id"), ids);
  for (const auto& [table, per_trace] : kRowsPerTrace) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(db, fmt::format("SELECT count(*) FROM {}", table)), per_trace * std::ssize(ids));
    EXPECT_EQ(scalar(db, fmt::format("SELECT count(*) FROM {} WHERE trace_id NOT IN (SELECT id FROM traces)", table)), 0);
  }
  // The full-text rows are those of the logs rows, and the full-text index is that of its rows.
  EXPECT_EQ(dump(db, "SELECT rowid, message, logger FROM logs_fts ORDER BY rowid"),
            dump(db, "SELECT id, message, logger FROM logs ORDER BY id"));
  EXPECT_TRUE(db.execute("INSERT INTO logs_fts (logs_fts) VALUES ('integrity-check')", "check logs_fts").has_value());
}

std::vector<std::string> ids(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back(fmt::format("T{:03}", n));
  return out;
}

class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  std::filesystem::path path() const { return store_path(dir_.path()); }
  sqlite::Connection& db() { return store_->connection(); }

  testing::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(BatchWriterTest, RotationKeepsTheNewestTracesWithAllTheirRowsAndEveryIssue) {
  store_->set_max_traces(10);
  for (int first = 0; first < 25; first += 3) {
    ASSERT_TRUE(write_batch(*store_, batch_of(first, std::min(3, 25 - first))).has_value());
  }
  expect_whole_traces(db(), ids(15, 24));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM issues"), 25);
  EXPECT_EQ(scalar(db(), "SELECT sum(occurrences) FROM issues"), 25);
  // Links of kept traces that point at pruned ones stay.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM links WHERE linked_trace = 'X'"), 10);
}

TEST_F(BatchWriterTest, PrunesOncePerTenthOfTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<int> batches;  // sizes, written in order
    int kept;                  // traces left after the last batch
    std::uint64_t counter;     // written_since_pruning after it
  };
  const Case cases[] = {
      {"limit 2000: 199 written, no pruning yet", 2000, {150, 49}, 199, 199},
      {"limit 20: step 2, a single trace waits", 20, {3, 1}, 4, 1},
      {"limit 5: step 1, every batch prunes", 5, {3, 4, 1}, 5, 0},
      {"limit 20: the batch that reaches the step prunes", 20, {15, 10}, 20, 0},
      {"limit 1: only the newest remains", 1, {3, 2}, 1, 0},
      {"limit 0: every trace goes, its own batch included", 0, {2, 3}, 0, 0},
      {"an empty batch changes no counter", 50, {4, 0}, 4, 4},
  };
  // One transaction a batch, and all the batches in one (as a writer that is behind writes them):
  // the same pruning.
  for (const bool together : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(together ? "in one transaction" : "one by one");
      testing::TempDir dir;
      auto store = open_store(store_path(dir.path()));
      ASSERT_TRUE(store.has_value());
      store->set_max_traces(c.limit);
      std::vector<std::vector<protocol::ReceivedTrace>> batches;
      int next = 0;
      for (int size : c.batches) {
        batches.push_back(batch_of(next, size));
        next += size;
      }
      if (together) {
        const std::vector<std::span<const protocol::ReceivedTrace>> spans(batches.begin(), batches.end());
        for (const auto& outcome : write_batches(*store, spans)) EXPECT_TRUE(outcome.has_value());
      } else {
        for (const auto& batch : batches) ASSERT_TRUE(write_batch(*store, batch).has_value());
      }
      EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM traces"), c.kept);
      EXPECT_EQ(store->written_since_pruning(), c.counter);
      EXPECT_EQ(scalar(store->connection(), "SELECT count(*) FROM issues"), next);
    }
  }
}

TEST_F(BatchWriterTest, LoweringTheLimitPrunesAtTheNextBatchEvenAnEmptyOne) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 12)).has_value());
  store_->set_max_traces(4);
  ASSERT_TRUE(write_batch(*store_, {}).has_value());
  expect_whole_traces(db(), ids(8, 11));
}

// A store far past its limit is brought back to it over several transactions, the oldest traces
// first, each deleting at most its share, so that no commit carries the whole deletion.
TEST_F(BatchWriterTest, ALargePruningIsSpreadOverTransactionsOldestFirst) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 12)).has_value());
  store_->set_most_pruned_at_once(3);
  store_->set_max_traces(4);

  // Three batches in one transaction prune its share once.
  const std::span<const protocol::ReceivedTrace> three_empty[] = {{}, {}, {}};
  for (const auto& outcome : write_batches(*store_, three_empty)) EXPECT_TRUE(outcome.has_value());
  expect_whole_traces(db(), ids(3, 11));
  EXPECT_EQ(store_->written_since_pruning(), 12U) << "more to prune: the counter stays";

  ASSERT_TRUE(write_batch(*store_, {}).has_value());
  expect_whole_traces(db(), ids(6, 11));
  ASSERT_TRUE(write_batch(*store_, {}).has_value());
  expect_whole_traces(db(), ids(8, 11));
  EXPECT_EQ(store_->written_since_pruning(), 0U);
}

TEST_F(BatchWriterTest, AFailingTraceRollsBackTheWholeBatch) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 2)).has_value());
  // Another writer of the file refuses the third trace of the next batch.
  ASSERT_TRUE(db().execute("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = 'T004'"
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                           "install trigger")
                  .has_value());
  const std::uint64_t counter = store_->written_since_pruning();
  auto failed = write_batch(*store_, batch_of(2, 5));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(failed.error().text().find("refused by test"), std::string::npos) << failed.error().text();
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(store_->written_since_pruning(), counter);
  expect_whole_traces(db(), ids(0, 1));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM issues"), 2);

  // The store goes on with the next batch.
  ASSERT_TRUE(db().execute("DROP TRIGGER refuse", "drop trigger").has_value());
  ASSERT_TRUE(write_batch(*store_, batch_of(2, 5)).has_value());
  expect_whole_traces(db(), ids(0, 6));
}

// Batches that share a transaction are each written whole or not at all: one that fails is rolled
// back alone and the others are stored. When the failure takes the whole transaction with it (SQLite
// rolls it all back when the file is full), every batch's outcome says so.
TEST_F(BatchWriterTest, BatchesInOneTransactionAreEachWholeOrNotAtAll) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 2)).has_value());
  ASSERT_TRUE(db().execute("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = 'T005'"
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                           "install trigger")
                  .has_value());
  const auto first = batch_of(2, 2), refused = batch_of(4, 3), last = batch_of(7, 2);
  const std::span<const protocol::ReceivedTrace> three[] = {first, refused, last};
  auto outcomes = write_batches(*store_, three);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_NE(outcomes[1].error().text().find("refused by test"), std::string::npos) << outcomes[1].error().text();
  EXPECT_TRUE(outcomes[2].has_value());
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(store_->written_since_pruning(), 6u) << "the refused batch counts nothing";
  expect_whole_traces(db(), {"T000", "T001", "T002", "T003", "T007", "T008"});
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM issues"), 6);
  ASSERT_TRUE(db().execute("DROP TRIGGER refuse", "drop trigger").has_value());

  // A file with room for hardly a page more.
  ASSERT_TRUE(db().execute(fmt::format("PRAGMA max_page_count = {}", scalar(db(), "PRAGMA page_count") + 1),
                           "limit the file")
                  .has_value());
  const auto a = batch_of(10, 20), b = batch_of(30, 20);
  const std::span<const protocol::ReceivedTrace> two[] = {a, b};
  outcomes = write_batches(*store_, two);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].has_value());
  EXPECT_FALSE(outcomes[1].has_value());
  EXPECT_FALSE(db().in_transaction());
  expect_whole_traces(db(), {"T000", "T001", "T002", "T003", "T007", "T008"});

  ASSERT_TRUE(db().execute("PRAGMA max_page_count = 1073741823", "lift the limit").has_value());
  outcomes = write_batches(*store_, two);
  EXPECT_TRUE(outcomes[0].has_value() && outcomes[1].has_value()) << "the store goes on";
}

// The logs' full-text rows are written as the transaction ends, and a trace that a later trace of
// the same transaction replaces, or that its rotation deletes, must take its rows with it all the
// same: in one batch, across the batches of a group, and batch by batch once one of them fails.
TEST_F(BatchWriterTest, FullTextRowsFollowTheLogsReplacedOrPrunedInTheSameTransaction) {
  struct Trace {
    int n;
    int copy;
  };
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::vector<Trace>> batches;  // one transaction
    std::vector<std::string> kept;
    std::vector<std::string> copy1;  // the traces whose logs a search for "copy1" finds
  };
  const Case cases[] = {
      {"a trace sent twice in one batch", 100, {{{0, 0}, {1, 0}, {1, 1}}}, {"T000", "T001"}, {"T001"}},
      {"a trace sent again by a later batch", 100, {{{0, 0}, {1, 0}}, {{2, 0}, {1, 1}}}, {"T000", "T001", "T002"}, {"T001"}},
      {"a refused batch between: batch by batch", 100, {{{0, 0}, {1, 0}}, {{5, 1}}, {{2, 0}, {1, 1}}},
       {"T000", "T001", "T002"}, {"T001"}},
      {"rotation deletes traces of its own batch", 2, {{{0, 1}, {1, 1}, {2, 0}, {3, 1}}}, {"T002", "T003"}, {"T003"}},
      {"rotation deletes traces of the group's other batches", 2, {{{0, 1}, {1, 1}}, {{2, 1}}, {{3, 0}}},
       {"T002", "T003"}, {"T002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = open_store(store_path(dir.path()));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->full_text());
    store->set_max_traces(c.limit);
    ASSERT_TRUE(store->connection()
                    .execute("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.id = 'T005'"
                             " BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                             "install trigger")
                    .has_value());
    std::vector<std::vector<protocol::ReceivedTrace>> batches;
    for (const auto& traces : c.batches) {
      batches.emplace_back();
      for (const Trace& t : traces) batches.back().push_back(received(full_trace(t.n, t.copy)));
    }
    const std::vector<std::span<const protocol::ReceivedTrace>> spans(batches.begin(), batches.end());
    for (const auto& outcome : write_batches(*store, spans)) {
      if (!outcome) {
        EXPECT_NE(outcome.error().text().find("refused by test"), std::string::npos) << outcome.error().text();
      }
    }
    expect_whole_traces(store->connection(), c.kept);
    EXPECT_EQ(column(store->connection(), "SELECT logs.trace_id FROM logs_fts JOIN logs ON logs.id = logs_fts.rowid"
                                          " WHERE logs_fts MATCH 'copy1' ORDER BY logs.trace_id"),
              c.copy1);
  }
}

TEST_F(BatchWriterTest, CommitsWhileAReaderHoldsAReadTransaction) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 1)).has_value());
  sqlite::Connection reader = connect(path());
  ASSERT_TRUE(reader.execute("BEGIN", "begin").has_value());
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), 1);

  // Opening the store again (as a restarted agent would) and writing both succeed under the reader.
  auto reopened = open_store(path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  ASSERT_TRUE(write_batch(*reopened, batch_of(1, 3)).has_value());
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), 1);  // its snapshot stays
  ASSERT_TRUE(reader.execute("COMMIT", "end").has_value());
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM traces"), 4);
}

TEST_F(BatchWriterTest, WaitsForAnotherWriterInsteadOfLosingTheBatch) {
  ASSERT_TRUE(write_batch(*store_, batch_of(0, 1)).has_value());  // the replacement check then reads a table
  std::atomic<bool> locked = false;
  std::thread other([&] {
    sqlite::Connection sdk = connect(path());
    ASSERT_TRUE(sdk.execute("BEGIN IMMEDIATE", "lock").has_value());
    ASSERT_TRUE(sdk.execute("INSERT INTO meta (key, value) VALUES ('sdk', 'x')", "write").has_value());
    locked = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(sdk.execute("COMMIT", "commit").has_value());
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto started = std::chrono::steady_clock::now();
  auto done = write_batch(*store_, batch_of(0, 3));  // T000 again: it reads before it writes
  const auto waited = std::chrono::steady_clock::now() - started;
  other.join();
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  expect_whole_traces(db(), ids(0, 2));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM meta WHERE key = 'sdk'"), 1);
}

TEST_F(BatchWriterTest, AProcessKilledMidStreamLeavesOnlyWholeBatches) {
  constexpr int kBatch = 4;
  const std::filesystem::path file = path();
  store_.reset();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes batches until it is killed; it never returns into the test framework.
    auto store = open_store(file);
    if (!store) _exit(2);
    store->set_max_traces(1000000);
    for (int first = 0;; first += kBatch) {
      if (!write_batch(*store, batch_of(first, kBatch))) _exit(3);
    }
  }
  // Let it commit some batches, then kill it at whatever point it has reached.
  sqlite::Connection watcher = connect(file);
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto count = watcher.prepare("SELECT count(*) FROM traces", "count");
    if (count && count->step().value_or(false) && count->column_int64(0) >= 5 * kBatch) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(37));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << status;

  sqlite::Connection after = connect(file);
  EXPECT_EQ(column(after, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const std::int64_t traces = scalar(after, "SELECT count(*) FROM traces");
  EXPECT_GE(traces, 5 * kBatch);
  EXPECT_EQ(traces % kBatch, 0) << traces << " traces is not a whole number of batches";
  expect_whole_traces(after, ids(0, static_cast<int>(traces) - 1));
}

}  // namespace
}  // namespace qb::store
