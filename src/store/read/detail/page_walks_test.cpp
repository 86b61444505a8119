#include "store/read/detail/page_walks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/testing/range_pacing.hpp"
#include "store/testing/store_test_support.hpp"

namespace qb::store::detail {
namespace {

// Rows keyed by a text and an integer that repeat (up to four rows share a key), with texts that
// sort by their bytes: a NUL inside, bytes that are no UTF-8, an empty text.
class PageWalksTest : public ::testing::Test {
 protected:
  PageWalksTest() : connection_(*open_reader(dir_.path() / "store.sqlite3")) {
    (void)connection_.execute("CREATE TABLE t (a TEXT NOT NULL, b INTEGER NOT NULL, v INTEGER, w TEXT)", "create");
    (void)connection_.execute("CREATE INDEX t_walk ON t (a, b, v)", "create");
    int v = 0;
    for (const std::string& a : {std::string(""), std::string("a"), std::string("a\0b", 3), std::string("\xff\xfe"),
                                std::string("z")}) {
      for (const int b : {3, 1, 2, 2, 2, 2}) {
        auto insert = prepare_bound(connection_, "INSERT INTO t VALUES (?, ?, ?, ?)",
                                    {a, std::int64_t{b}, std::int64_t{v++}, std::string("w") + std::to_string(v)},
                                    "insert");
        EXPECT_TRUE(insert && insert->run());
      }
    }
  }

  // The v of every row the walk gives, in its order, and the pages it took.
  std::pair<std::vector<std::int64_t>, int> walk(std::int64_t stop_after = -1) {
    std::vector<std::int64_t> seen;
    int pages = 0;
    auto done = walk_pages(
        connection_, {"t INDEXED BY t_walk", {"a", "b"}, "a, b, v, w || ?", {std::string("!")}},
        [&](const RowValues& row) -> std::expected<bool, StoreError> {
          EXPECT_TRUE(connection_.in_transaction()) << "each page is one read";
          EXPECT_EQ(row.text(3).back(), '!');
          seen.push_back(row.integer(2));
          return static_cast<std::int64_t>(seen.size()) != stop_after;
        },
        [&]() -> std::expected<void, StoreError> {
          EXPECT_TRUE(connection_.in_transaction()) << "a page ends within its read";
          ++pages;
          return {};
        });
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_FALSE(connection_.in_transaction());
    return {seen, pages};
  }

  testing::TempDir dir_;
  sqlite::Connection connection_;
};

// Whatever the pages' size, their rows one after the other are the rows of the one statement in
// its order: rows of one key that a page's end cuts are all read, once.
TEST_F(PageWalksTest, PagesGiveTheRowsOfTheWholeStatementInItsOrder) {
  auto rows = query_rows(connection_, "SELECT v FROM t INDEXED BY t_walk ORDER BY a, b, v", {});
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::int64_t> expected;
  for (const RowObject& row : *rows) expected.push_back(*row.find("v")->as_int64());
  ASSERT_EQ(expected.size(), 30u);
  for (const std::int64_t entries : {1, 2, 3, 7, 1000}) {
    SCOPED_TRACE(fmt::format("pages of {}", entries));
    testing::ScopedRangePacing pacing(entries);
    const auto [seen, pages] = walk();
    EXPECT_EQ(seen, expected);
    if (entries == 1000) {
      EXPECT_EQ(pages, 1);
    }
  }
}

TEST_F(PageWalksTest, ARowThatSaysStopEndsTheWalkThere) {
  testing::ScopedRangePacing pacing(4);
  EXPECT_EQ(walk(9).first.size(), 9u);
}

}  // namespace
}  // namespace qb::store::detail
