#include "store/sqlite/connection.hpp"

#include <gtest/gtest.h>

namespace qb::store::sqlite {
namespace {

// The library is set up before any connection: a setting made after SQLite's first use would be
// refused without a word, and its allocations would take the process-wide mutex again.
TEST(SqliteLibrary, IsSetUpBeforeItsFirstUseAndKeepsNoMemoryStatistics) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->execute("CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                          " WHERE i < 1000) INSERT INTO t SELECT randomblob(100) FROM n",
                          "fill a table")
                  .has_value());
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_MISUSE) << "SQLite was not yet in use";
}

}  // namespace
}  // namespace qb::store::sqlite
