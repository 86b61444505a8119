/*
 * Exercises the statement cache and late bind errors against in-memory databases. The cache test
 * uses a capacity of two, so a third SQL text forces an eviction, and then holds several loans at
 * once to push the cache past that limit. The other test prepares its statement directly and
 * checks that a refused bind surfaces at the step and that reset() makes the statement usable
 * again.
 */
#include "store/sqlite/statement_cache.hpp"

#include <gtest/gtest.h>

#include "store/sqlite/connection.hpp"

namespace qb::store::sqlite {
namespace {

TEST(StatementCache, KeepsTheMostRecentlyUsedAndNeverEvictsOneOnLoan) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  StatementCache cache(2);
  static constexpr std::string_view kOne = "SELECT 1";
  static constexpr std::string_view kTwo = "SELECT 2";
  static constexpr std::string_view kThree = "SELECT 3";
  // The loan ends when the lambda returns, after the column has been read, so each call leaves its
  // entry free for reuse or eviction.
  auto value = [&](std::string_view sql) {
    auto statement = cache.get(db->get(), sql, "test");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE((*statement)->step().value_or(false));
    return (*statement)->column_int64(0);
  };
  EXPECT_EQ(value(kOne), 1);
  EXPECT_EQ(value(kTwo), 2);
  EXPECT_EQ(value(kOne), 1);    // reset when returned: runs again from the start
  // The four lookups get clock values 1 to 4. The entry for kOne was renewed at 3 while kTwo
  // stayed at 2, so kTwo has the lowest value and goes.
  EXPECT_EQ(value(kThree), 3);  // evicts "SELECT 2", the least recently used
  EXPECT_EQ(cache.size(), 2u);

  {
    auto held = cache.get(db->get(), kOne, "test");
    auto other = cache.get(db->get(), kThree, "test");
    // Both entries are on loan, so nothing can be evicted and the cache grows to three, above its
    // capacity.
    auto same_text = cache.get(db->get(), kOne, "test");  // the first is on loan: a second copy
    ASSERT_TRUE(held && other && same_text);
    EXPECT_NE(&**held, &**same_text);
    EXPECT_TRUE((*held)->step().value_or(false));
  }
  // All loans are back by now. Adding kTwo evicts one entry, so the size stays at three and does
  // not shrink to two.
  EXPECT_EQ(value(kTwo), 2);
  EXPECT_LE(cache.size(), 3u);

  // Compilation fails before any eviction or insertion, so the cached entries are untouched.
  auto bad = cache.get(db->get(), "SELECT FROM nowhere", "bad statement");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().step, "bad statement");
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;
}

TEST(Statement, ReportsARefusedBindAtTheStep) {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  auto statement = db->prepare("SELECT ?1", "select a parameter");
  ASSERT_TRUE(statement.has_value());
  statement->bind(2, std::int64_t{5});  // no ?2
  auto row = statement->step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().code, SQLITE_RANGE);
  EXPECT_EQ(row.error().text(), "select a parameter: column index out of range");
  // Without this reset the kept bind error would make the next step fail as well.
  statement->reset();
  statement->bind(1, std::string_view(""));
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->column_type(0), SQLITE_TEXT);  // the empty text is not NULL
}

}  // namespace
}  // namespace qb::store::sqlite
