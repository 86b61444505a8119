/*
 * Exercises RowCursor on SELECTs that make their own rows, so no table has to be set up. The
 * fixture opens one connection per test, and its helper opens cursors on it. The tests cover what
 * reusing one row object could break: values left over from the row before, rows handed out and
 * then overwritten, and positions that must hold for every row. The last test covers failures at
 * binding, at preparing and in the middle of stepping.
 */
#include "store/read/row_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/temp_dir.hpp"
#include "store/read/store_reader.hpp"

namespace qb::store {
namespace {

using json::Value;

// db_ is optional because the connection can only be opened, and checked, in SetUp. It is declared
// after dir_ and so destroyed before it: the connection is closed while the directory object still
// exists. A cursor local to a test ends before both, as RowCursor requires of its connection.
class RowCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = open_reader(dir_.path() / "rows.sqlite3");
    ASSERT_TRUE(connection) << connection.error().text();
    db_.emplace(std::move(*connection));
  }

  RowCursor open(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto cursor = RowCursor::open(*db_, sql, params, "test rows");
    EXPECT_TRUE(cursor) << cursor.error().text();
    return std::move(*cursor);
  }

  // Members may be listed in column order; from_unsorted brings them into the key order the
  // cursor's rows have.
  static RowObject object(std::vector<RowObject::Member> members) { return RowObject::from_unsorted(std::move(members)); }

  base::TempDir dir_;
  std::optional<sqlite::Connection> db_;
};

// Each column changes its type from row to row, so that every value is written over a value of
// another kind, and long texts over short ones and the other way round.
constexpr std::string_view kChangingTypes =
    "SELECT column1 AS a, column2 AS b, column3 AS dup, column4 AS dup FROM (VALUES "
    "(1, 'a text longer than the small-string buffer', NULL, x'41ff42'), "
    "('x', x'', 2.5, 'y'), "
    "(NULL, 'short', 1e999, x''), "
    "(CAST(x'c328' AS TEXT), 7, 'z', 3))";

TEST_F(RowCursorTest, EachRowIsTheObjectOfItsOwnValues) {
  // In row 1 the byte ff is not UTF-8, so 41 ff 42 becomes A, U+FFFD, B. In row 2 the empty blob
  // is an empty string and not null. In row 4, c3 opens a two-byte character that 28 cannot
  // finish, so c3 becomes U+FFFD and 28 stays as "(". In row 3, 1e999 is infinite and read as
  // null, then the second "dup" column replaces it with "".
  const std::array<RowObject, 4> want = {
      object({{"a", Value(1)}, {"b", Value("a text longer than the small-string buffer")}, {"dup", Value("A\uFFFDB")}}),
      object({{"a", Value("x")}, {"b", Value("")}, {"dup", Value("y")}}),
      object({{"a", Value()}, {"b", Value("short")}, {"dup", Value("")}}),
      object({{"a", Value("\uFFFD(")}, {"b", Value(7)}, {"dup", Value(3)}}),  // the later "dup" column wins
  };
  RowCursor cursor = open(kChangingTypes);
  // Asked for before the first step: the members are made when the cursor opens, so one position
  // serves all four rows.
  const std::optional<std::size_t> b = cursor.position_of("b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(cursor.position_of("c"));
  EXPECT_EQ(cursor.value(std::nullopt), nullptr);
  for (const RowObject& row : want) {
    auto more = cursor.next();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(cursor.row(), row);
    EXPECT_EQ(*cursor.value(b), *row.find("b"));
  }
  // The end is a success that holds false, not an error.
  auto end = cursor.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // query_rows hands out the same objects.
  auto rows = query_rows(*db_, kChangingTypes, {});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, std::vector<RowObject>(want.begin(), want.end()));
}

TEST_F(RowCursorTest, SwappedOutRowsKeepTheirValuesWhileTheCursorGoesOn) {
  RowCursor cursor = open(
      "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < 7) "
      "SELECT value AS n, printf('row %d, long enough to need its own storage', value) AS t FROM s");
  std::array<RowObject, 3> kept;  // the last three rows, the newest at (read - 1) % 3
  std::size_t read = 0;
  for (;;) {
    auto more = cursor.next();
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    // The first three swaps pass an empty object, which the cursor replaces with one of its own
    // shape. From the fourth on it gets back a row it handed out three steps earlier: row 4 goes
    // into slot 0, and row 1's object becomes the storage for row 5. row() may not be read between
    // this call and the next step.
    cursor.swap_row(kept[read % kept.size()]);
    ++read;
  }
  ASSERT_EQ(read, 7u);
  // Rows 5, 6 and 7 lie in slots 1, 2 and 0. Row 5 has outlived two more steps, so a text shared
  // with the cursor's working row would show up here as a later row's text.
  for (std::int64_t n : {5, 6, 7}) {
    const RowObject& row = kept[static_cast<std::size_t>(n - 1) % kept.size()];
    EXPECT_EQ(row, object({{"n", Value(n)}, {"t", Value("row " + std::to_string(n) + ", long enough to need its own storage")}}));
  }
}

TEST_F(RowCursorTest, FailsAsPrepareBoundAndAsTheStepDo) {
  // One placeholder and no value for it: the mismatch is reported when the cursor is opened,
  // before any step.
  auto unbound = RowCursor::open(*db_, "SELECT ?", {}, "test rows");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, SQLITE_RANGE);
  EXPECT_FALSE(RowCursor::open(*db_, "SELECT FROM", {}, "test rows"));

  // The smallest 64-bit integer has no positive counterpart, so SQLite's abs() fails on it, but
  // only once the second row is computed. Opening and the first row therefore succeed, and the
  // error has to come out of next().
  RowCursor cursor = open("SELECT abs(v) AS a FROM (SELECT 1 AS v UNION ALL SELECT -9223372036854775808)");
  auto first = cursor.next();
  ASSERT_TRUE(first && *first);
  auto failed = cursor.next();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("integer overflow"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace qb::store
