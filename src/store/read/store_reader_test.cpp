/*
 * Runs the read connection and query_rows against real SQLite files, with a new temporary
 * directory for each fixture test. A test opens the store, runs SQL on it and checks either the
 * JSON members of the returned rows or the kind, code and message of the error. Opening brings no
 * schema, so a test that needs a table creates it first. The write-ahead log test also depends on
 * the order in which its writer and readers open and close. The last test needs no database and
 * builds its rows by hand.
 */
#include "store/read/store_reader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/read/query_rows.hpp"
#include "store/write/store_file.hpp"

namespace qb::store {
namespace {

class ReaderFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/qb_reader_XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // dir_.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs after the test body has returned, when its local connections are already closed, so the
  // database and its log are no longer in use when they are deleted.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call opens a further connection to the same file, so one test can hold and close several
  // independently.
  sqlite::Connection open() {
    auto connection = open_reader(new_store_reader(dir_ / "traces.sqlite3"));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return std::move(*connection);
  }

  std::filesystem::path dir_;
};

TEST_F(ReaderFrame, MissingFileIsCreatedAndTheReadFailsAtItsFirstStatement) {
  sqlite::Connection db = open();
  // Checked before the test runs any statement: opening alone is enough to create the file.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "traces.sqlite3"));
  auto rows = query_rows(db, "SELECT id FROM traces", {});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(rows.error().message.find("no such table: traces"), std::string::npos) << rows.error().message;
}

TEST_F(ReaderFrame, PathWithNulIsRefused) {
  // The explicit length of 8 keeps the NUL and the "b" behind it; built from the literal alone,
  // the string would end at "/tmp/a".
  auto connection = open_reader(std::filesystem::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, StoreError::Kind::kSqlite);
  // A name cut at the NUL would have made SQLite create this file.
  EXPECT_FALSE(std::filesystem::exists("/tmp/a"));
}

TEST_F(ReaderFrame, ConnectionWaitsForLocksUpToFiveSeconds) {
  sqlite::Connection db = open();
  auto rows = query_rows(db, "PRAGMA busy_timeout", {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front().find("timeout")->as_int64(), 5000);
}

// A reader that closes as the store's last connection leaves the write-ahead log as it is: folding
// it back would hold the store for as long as copying the log takes, and an agent restarting
// meanwhile would find the store busy.
TEST_F(ReaderFrame, ClosingTheLastConnectionLeavesTheLogToTheWriter) {
  const std::filesystem::path file = dir_ / "traces.sqlite3";
  const std::filesystem::path log = dir_ / "traces.sqlite3-wal";
  // Optional, so that the writer can be closed in the middle of the test by reset().
  std::optional<Store> writer;
  {
    auto opened = open_store(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    writer.emplace(std::move(*opened));
  }
  ASSERT_TRUE(writer->connection()
                  .execute("CREATE TABLE pad (t TEXT); INSERT INTO pad VALUES (zeroblob(200000));", "fixture")
                  .has_value());
  // Must be open before the writer closes, or the writer itself would be the last connection.
  sqlite::Connection reader = open();
  auto rows = query_rows(reader, "SELECT count(*) AS n FROM pad", {});  // the reader now maps the log
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  writer.reset();  // not the last connection: the writer leaves the log too
  ASSERT_TRUE(std::filesystem::exists(log));
  const auto before = std::filesystem::file_size(log);
  // The inserted value alone has 200000 bytes, so a larger log shows that the data is really in it
  // and the size comparison below means something.
  ASSERT_GT(before, 200000u);

  { sqlite::Connection last = std::move(reader); }
  ASSERT_TRUE(std::filesystem::exists(log)) << "the reader folded the log back and removed it";
  EXPECT_EQ(std::filesystem::file_size(log), before);

  // The log is still the store's: a new reader sees every row the writer committed.
  sqlite::Connection again = open();
  // zeroblob stays a blob in a TEXT column, so length() counts its bytes; for text it would stop
  // at the first NUL and give 0.
  auto count = query_rows(again, "SELECT length(t) AS n FROM pad", {});
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(count->front().find("n")->as_int64(), 200000);
}

TEST_F(ReaderFrame, ConvertsEveryStoredTypeToJson) {
  sqlite::Connection db = open();
  auto rows = query_rows(db,
                         "SELECT NULL AS n, 42 AS i, -9223372036854775808 AS min, 2.5 AS r, 1e999 AS inf, "
                         "-1e999 AS ninf, 'h\u00e9' AS t, CAST(x'41ff42' AS TEXT) AS bad, x'6869' AS b, "
                         "x'c328' AS badblob, 1 AS dup, 2 AS dup",
                         {});
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const RowObject& row = rows->front();
  EXPECT_TRUE(row.find("n")->is_null());
  EXPECT_EQ(row.find("i")->as_int64(), 42);
  EXPECT_EQ(row.find("min")->as_int64(), INT64_MIN);
  EXPECT_EQ(*row.find("r")->as_double(), 2.5);
  // 1e999 exceeds the range of a double and becomes infinity, which JSON cannot express, so it
  // arrives as null.
  EXPECT_TRUE(row.find("inf")->is_null());
  EXPECT_TRUE(row.find("ninf")->is_null());
  EXPECT_EQ(*row.find("t")->as_string(), "h\u00e9");
  // The byte ff never occurs in UTF-8, so it alone is replaced and the letters on both sides stay.
  EXPECT_EQ(*row.find("bad")->as_string(), "A\uFFFDB");
  EXPECT_EQ(*row.find("b")->as_string(), "hi");
  // c3 opens a two-byte sequence, but 28 is "(" and cannot continue it: only c3 is replaced.
  EXPECT_EQ(*row.find("badblob")->as_string(), "\uFFFD(");
  EXPECT_EQ(row.find("dup")->as_int64(), 2);  // the later column of one name wins
  // Twelve columns are selected, and the two named "dup" share one member.
  EXPECT_EQ(row.size(), 11u);
}

TEST_F(ReaderFrame, BindsParametersInOrderAndChecksTheirCount) {
  sqlite::Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER, name TEXT, logs_id INTEGER); "
                         "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30);",
                         "fixture")
                  .has_value());
  // id >= 2 leaves rows 2 and 3, and name != 'c' drops row 3. With the values swapped no row would
  // match, because SQLite sorts integers below text.
  auto rows = query_rows(db, "SELECT t.id, name FROM t WHERE id >= ? AND name != ? ORDER BY id",
                         {std::int64_t{2}, std::string("c")});
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().find("id")->as_int64(), 2);  // "t.id" is named by its column
  EXPECT_EQ(*rows->front().find("name")->as_string(), "b");

  // One value too few, then one too many. SQLite itself reads an unbound parameter as NULL, so the
  // short list would otherwise run and quietly match nothing.
  for (std::vector<SqlValue> params : {std::vector<SqlValue>{std::int64_t{1}},
                                       std::vector<SqlValue>{std::int64_t{1}, std::string("a"), SqlNull{}}}) {
    auto wrong = query_rows(db, "SELECT id FROM t WHERE id >= ? AND name != ?", std::move(params));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, StoreError::Kind::kSqlite);
    EXPECT_EQ(wrong.error().code, SQLITE_RANGE);
  }
  auto blob = query_rows(db, "SELECT ? AS b, ? AS r, ? AS z", {SqlBlob{'o', 'k'}, 0.5, SqlNull{}});
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob->front().find("b")->as_string(), "ok");
  EXPECT_EQ(*blob->front().find("r")->as_double(), 0.5);
  EXPECT_TRUE(blob->front().find("z")->is_null());
}

TEST_F(ReaderFrame, AFailingStepDropsTheRowsReadSoFar) {
  sqlite::Connection db = open();
  // The third row overflows abs() and stops the statement after two rows came back.
  auto rows = query_rows(db,
                         "SELECT abs(v) AS a FROM (SELECT 1 AS v UNION ALL SELECT 2 UNION ALL "
                         "SELECT -9223372036854775808)",
                         {});
  // The result holds either rows or an error, so the values 1 and 2 cannot be mistaken for a
  // complete answer.
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message.find("integer overflow"), std::string::npos) << rows.error().message;
}

TEST(RowsToValues, KeepsOrderAndMembers) {
  RowObject a;
  a.set("x", json::Value(1));
  RowObject b;
  b.set("y", json::Value("z"));
  auto values = rows_to_values({a, b});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], json::Value(a));
  EXPECT_EQ(values[1], json::Value(b));
}

}  // namespace
}  // namespace qb::store
