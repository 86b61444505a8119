/*
 * Checks, on hand-built rows and without a database, how cursor_page cuts a read and which cursor
 * value it gives for the next page.
 */
#include "store/read/cursor_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qb::store {
namespace {

// Rows as a paged read gets them: newest first, one more than the limit when more matched.
std::vector<RowObject> rows_with_start(std::vector<json::Value> starts) {
  std::vector<RowObject> rows;
  for (json::Value& start : starts) {
    RowObject row;
    row.set("start", std::move(start));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(CursorPage, CutsToTheLimitAndPointsBelowTheLastRowKept) {
  struct Case {
    const char* name;
    std::vector<json::Value> starts;
    std::int64_t limit;
    std::size_t want_rows;
    std::optional<std::int64_t> want_next;
  };
  // With starts 30, 20, 20 and limit 2, the third row is erased and next is 20, from the second.
  // Three rows at limit 3 erase nothing, so next stays unset.
  const Case cases[] = {
      {"fewer rows than the limit", {json::Value(30), json::Value(20)}, 3, 2, std::nullopt},
      {"exactly the limit", {json::Value(30), json::Value(20), json::Value(10)}, 3, 3, std::nullopt},
      {"one more than the limit", {json::Value(30), json::Value(20), json::Value(20)}, 2, 2, 20},
      {"no rows", {}, 5, 0, std::nullopt},
      {"cursor that is no integer", {json::Value("x"), json::Value(1)}, 1, 1, std::nullopt},
      {"negative limit counts as zero", {json::Value(1)}, -1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper takes its values by copy, so moving them into rows leaves c.starts intact for the
    // comparison below.
    CursorPage page = cursor_page(rows_with_start(c.starts), c.limit, "start");
    EXPECT_EQ(page.rows.size(), c.want_rows);
    EXPECT_EQ(page.next, c.want_next);
    // Two cases leave no rows, where front() would be undefined.
    if (!page.rows.empty()) {
      EXPECT_EQ(*page.rows.front().find("start"), c.starts.front());
    }
  }
}

}  // namespace
}  // namespace qb::store
