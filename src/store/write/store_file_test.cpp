/*
 * Opens, resets, upgrades and fills store files on real SQLite databases in temporary directories.
 * The reopening tests follow one path: open_store creates the file, write_batch puts a trace in
 * it, raw SQL through connection() brings the file into the state under test, and a second
 * open_store shows what is kept, emptied or rebuilt. The first Store sits in a block of its own
 * there, so that its connection is closed before the file is opened again. The last two tests look
 * at writing instead: a store without its full-text table, and how much log a rotation adds.
 */
#include "store/write/store_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "store/testing/store_test_support.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

using testing::column;
using testing::connect;
using testing::dump;
using testing::received;
using testing::scalar;
using testing::trace_doc;

// Adds both tables into one number: the single trace and its single log give 2 in a file that was
// kept and 0 in one that was emptied, so losing just one of the two shows up as 1.
constexpr const char* kTracesWithRows = "SELECT (SELECT count(*) FROM traces) + (SELECT count(*) FROM logs)";

std::string one_trace_with_a_log() {
  return trace_doc("T1", 1, R"("logs": [{"time": 1, "level": "info", "logger": "l", "message": "hello"}])");
}

// Only one blank after the colon belongs to the marker, so "-- version:  3 " yields " 3 " with the
// second blank and the trailing one kept. The comparison at open is exact, so such blanks would
// make a different version.
TEST(SchemaVersion, IsReadFromTheFirstVersionLine) {
  // A new schema version changes this literal, the file name on the next line and the '19' rows
  // expected further down.
  EXPECT_EQ(schema_version(), "19");
  EXPECT_EQ(store_path("/tmp/project/.quillbrook"), "/tmp/project/.quillbrook/traces.v19.sqlite3");
  struct Case {
    const char* name;
    const char* schema;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"after comments", "-- a\n-- b\n-- version: 7\nCREATE TABLE x (a);", "7"},
      {"carriage return dropped", "-- version: 8\r\n", "8"},
      {"first of two", "-- version: 1\n-- version: 2\n", "1"},
      {"kept untrimmed", "-- version:  3 \n", " 3 "},
      {"last line without newline", "SELECT 1;\n-- version: 4", "4"},
      {"none", "-- versions: 5\n --version: 6\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::find_schema_version(c.schema), c.want);
  }
}

// Neither "a" nor "b" exists beforehand, so this covers the creation of a whole chain of parents
// as well as the state a new Store starts in.
TEST(OpenStore, CreatesMissingDirectoriesAndAnEmptyStoreOfThisVersion) {
  testing::TempDir dir;
  const auto file = store_path(dir.path() / "a" / "b" / ".quillbrook");
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(store->full_text());
  EXPECT_EQ(store->max_traces(), 2000u);
  EXPECT_EQ(store->written_since_pruning(), 0u);
  EXPECT_EQ(dump(store->connection(), "SELECT key, value FROM meta"), "'version' | '19'\n");
  EXPECT_EQ(column(store->connection(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(scalar(store->connection(), "PRAGMA synchronous"), 1);  // NORMAL
  // The full-text table brings helper tables whose names go on after logs_fts_, and those are
  // SQLite's own business. The pattern needs at least one character more than "logs_fts", so that
  // table itself stays in the list and must be among the wanted ones.
  std::vector<std::string> tables =
      column(store->connection(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'logs_fts_%'");
  // sqlite_master lists tables in the order they were made, which is no part of the promise, so
  // both sides are sorted before they are compared.
  std::sort(tables.begin(), tables.end());
  std::vector<std::string> want(kStoreTables.begin(), kStoreTables.end());
  want.insert(want.end(), kTallyTables.begin(), kTallyTables.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tables, want);
}

TEST(OpenStore, ResetsAFileOfAnyOtherVersionAndKeepsItsOwn) {
  struct Case {
    const char* name;
    const char* change;  // run on the file after one trace was written
    bool kept;
  };
  // Only an exact text match keeps the rows: a trailing blank, or the same characters stored as a
  // blob, counts as another version, just as a missing row or table does.
  const Case cases[] = {
      {"same version", "SELECT 1", true},
      {"older version", "UPDATE meta SET value = '18'", false},
      {"trailing blank", "UPDATE meta SET value = '19 '", false},
      {"version as bytes, not text", "UPDATE meta SET value = x'3139'", false},
      {"no version row", "DELETE FROM meta", false},
      {"no meta table", "DROP TABLE meta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = store_path(dir.path());
    {
      auto store = open_store(file);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(write_batch(*store, std::vector{received(one_trace_with_a_log())}).has_value());
      ASSERT_TRUE(store->connection().execute(c.change, "change the file").has_value());
      // An old table the current schema no longer has is not ours to drop.
      ASSERT_TRUE(store->connection().execute("CREATE TABLE old_extra (x)", "add").has_value());
    }
    auto reopened = open_store(file);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    sqlite::Connection& db = reopened->connection();
    EXPECT_EQ(scalar(db, kTracesWithRows), c.kept ? 2 : 0);
    // The index is counted apart from logs: a reset that emptied one but not the other would leave
    // searches pointing at rows that are gone.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM logs_fts"), c.kept ? 1 : 0);
    EXPECT_EQ(dump(db, "SELECT key, value FROM meta"), "'version' | '19'\n");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'old_extra'"), 1);
  }
}

// A store of this version written before the read indexes existed (by an older agent, or an SDK
// that created the file) keeps its traces and gains them, an index that grew wider rebuilt to its
// new columns: at the open when it holds few traces, else one at a time from the writer, but for
// calls_origin, which only a store of few traces gets.
TEST(OpenStore, GivesAStoreOfThisVersionTheIndexesItLacks) {
  // Indexes that are dropped outright and must come back on a store of either size. calls_system
  // is not listed because it is narrowed rather than dropped, nor calls_origin, whose return
  // depends on the size.
  const char* const kReadIndexes[] = {"traces_kind", "traces_lookup", "calls_facets", "logs_logger", "peers_group"};
  // Listed in the index's own column order, which the query by seqno at the end compares position
  // by position.
  const std::vector<std::string> kWideCallsSystem = {"system",   "trace_id", "key", "error",
                                                     "duration", "start",    "hit", "family"};
  // The file holds one trace either way: under the default limit of 10,000 it counts as small, and
  // under 0 it already counts as large.
  for (const std::int64_t index_at_open_traces : {kIndexAtOpenTraces, std::int64_t{0}}) {
    SCOPED_TRACE(index_at_open_traces);
    testing::TempDir dir;
    const auto file = store_path(dir.path());
    {
      auto store = open_store(file);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(write_batch(*store, std::vector{received(one_trace_with_a_log())}).has_value());
      for (const char* index : kReadIndexes) {
        ASSERT_TRUE(store->connection().execute(std::string("DROP INDEX ") + index, "drop an index").has_value());
      }
      ASSERT_TRUE(store->connection().execute("DROP INDEX calls_origin", "drop an index").has_value());
      // The two rows differ only in alias and in their numbers, so they fall into one tally. They
      // go in before the table is dropped, which leaves rows in peers that have no tally until the
      // reopening counts them again.
      ASSERT_TRUE(store->connection()
                      .execute("INSERT INTO peers (trace_id, start, service, role, peer, kind, system, alias, direction, "
                               "calls, duration, errors) VALUES ('T1', 1, 'web', '', 'db', 'database', 'postgresql', "
                               "'default', 'out', 2, 5, 0), ('T1', 1, 'web', '', 'db', 'database', 'postgresql', NULL, "
                               "'out', 1, 3, 1); DROP TABLE peer_tallies",
                               "drop the tallies")
                      .has_value());
      // The narrow index keeps its name, so a check for missing names alone would pass it over;
      // open_store has to compare the columns too.
      ASSERT_TRUE(store->connection()
                      .execute("DROP INDEX calls_system; CREATE INDEX calls_system ON calls (system)", "narrow it")
                      .has_value());
    }
    auto reopened = open_store(file, index_at_open_traces);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    sqlite::Connection& db = reopened->connection();
    const auto index_count = [&](const char* index) {
      return scalar(db, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index +
                            "'");
    };
    if (index_at_open_traces == 0) {  // one trace is too many: everything waits for the writer
      // The five dropped indexes and the narrowed calls_system make 6. calls_origin is left out of
      // the count because a store this "large" is not given it.
      EXPECT_EQ(reopened->pending_indexes().size(), std::size(kReadIndexes) + 1);
      EXPECT_EQ(index_count("traces_kind"), 0);
      std::vector<std::string> built;
      // The loop ends even if a build fails, because build_pending_index takes the index off the
      // list whether or not it was built.
      while (!reopened->pending_indexes().empty()) {
        auto name = reopened->build_pending_index();
        ASSERT_TRUE(name.has_value()) << name.error().text();
        built.push_back(*name);
      }
      // Pins only which index comes first; the order of the others is left free.
      EXPECT_EQ(built.front(), "calls_system");
    }
    EXPECT_TRUE(reopened->pending_indexes().empty());
    EXPECT_EQ(scalar(db, kTracesWithRows), 2);
    for (const char* index : kReadIndexes) EXPECT_EQ(index_count(index), 1) << index;
    // Its reads do without it: a large store goes on without it rather than hold the writer.
    EXPECT_EQ(index_count("calls_origin"), index_at_open_traces == 0 ? 0 : 1);
    // As are the peers' tallies, which a small store gets whole again, filled from its rows.
    auto tallied = has_peer_tallies(db);
    ASSERT_TRUE(tallied.has_value());
    EXPECT_EQ(*tallied, index_at_open_traces != 0);
    if (*tallied) {
      // Both peers rows end up in one tally: calls 2 + 1 = 3, duration 5 + 3 = 8, errors 0 + 1 =
      // 1.
      EXPECT_EQ(dump(db, "SELECT * FROM peer_tallies"), "'web' | '' | 'db' | 'out' | 'database' | 'postgresql' | 1 | 2 | 3 | 8 | 1 | 0\n");
      // The row with a NULL alias adds nothing here, and a count of 1 for 'default' shows that the
      // refill did not count its row twice.
      EXPECT_EQ(dump(db, "SELECT alias, row_count FROM peer_alias_tallies"), "'default' | 1\n");
    }
    EXPECT_EQ(column(db, "SELECT name FROM pragma_index_info('calls_system') ORDER BY seqno"), kWideCallsSystem);
  }
}

// A plain file stands where a directory is needed, so creating the parents has to fail whatever
// rights the test runs with.
TEST(OpenStore, ReportsADirectoryItCannotCreate) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  auto store = open_store(store_path(dir.path() / "plain-file" / "store"));
  ASSERT_FALSE(store.has_value());
  // The failure carries the kSqlite kind although it concerns a directory, so the text has to name
  // the path for the user to know what to look at.
  EXPECT_EQ(store.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(store.error().text().find("plain-file"), std::string::npos) << store.error().text();
}

TEST(OpenStore, WritesWithoutFullTextWhenTheIndexIsMissing) {
  // What an SQLite without FTS5 leaves: the schema without logs_fts, and a Store that knows it.
  testing::TempDir dir;
  const auto file = store_path(dir.path());
  {
    auto store = open_store(file);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->connection().execute("DROP TABLE logs_fts", "drop").has_value());
  }
  // Opened by hand, so that full_text can be passed as false. Without the create flag the open
  // fails on a missing file instead of making an empty one.
  auto connection = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection.has_value());
  Store store(std::move(*connection), /*full_text=*/false);
  store.set_max_traces(1);
  // The documents are T1, T2 and T2 again. The limit of 1 leaves no room for T1 beside T2, and the
  // third write meets a stored copy of its own id; both deletions must work without logs_fts.
  for (int start : {1, 2, 2}) {  // a replacement, then a pruning
    std::string doc = trace_doc(start == 1 ? "T1" : "T2", start,
                                R"("logs": [{"time": 1, "level": "info", "logger": "l", "message": "hello"}])");
    auto done = write_batch(store, std::vector{received(doc)});
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  // One row is left: T1's log went with its trace, and the first T2's log was replaced rather than
  // joined by the second's.
  EXPECT_EQ(dump(store.connection(), "SELECT trace_id, message FROM logs"), "'T2' | 'hello'\n");
}

// Rotation deletes whole trace documents, and the pages they free are reused as they are: writing
// each of them once more, as zeros, would double what rotation adds to the log.
TEST(OpenStore, RotationDoesNotWriteTheFreedPagesOfADocumentAgain) {
  testing::TempDir dir;
  auto store = open_store(store_path(dir.path()));
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store->set_max_traces(1);
  // The blob is stored twice, in the attrs column and again inside the document, so 400,000
  // characters take about 195 pages of 4096 bytes.
  const std::string large = trace_doc("T1", 1, fmt::format(R"("attrs": {{"blob": "{}"}})", std::string(400'000, 'x')));
  ASSERT_TRUE(write_batch(*store, std::vector{received(large)}).has_value());
  const std::int64_t before = store->log().log_bytes();
  // Guards the test itself: had the large document not passed through the log, the small growth
  // measured below would prove nothing.
  ASSERT_GT(before, 100 * 4096) << "the document's pages went to the log";
  // T2 takes the store over its limit of 1, so this one batch both writes T2 and deletes T1, the
  // older of the two.
  ASSERT_TRUE(write_batch(*store, std::vector{received(trace_doc("T2", 2))}).has_value());
  EXPECT_EQ(column(store->connection(), "SELECT id FROM traces"), std::vector<std::string>{"T2"});
  // An estimate, since each page in the log also carries a small header. Zeroing T1's freed pages
  // would add well over 100, so the bound of 40 leaves room for the ordinary pages of the commit.
  const std::int64_t added_pages = (store->log().log_bytes() - before) / 4096;
  EXPECT_LT(added_pages, 40) << "the rotation's commit wrote about a page for each page it freed";
}

}  // namespace
}  // namespace qb::store
