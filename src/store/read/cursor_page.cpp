#include "store/read/cursor_page.hpp"

#include <limits>

namespace qb::store {

CursorPage cursor_page(std::vector<RowObject> rows, std::int64_t limit, std::string_view cursor_column) {
  CursorPage page;
  const std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (rows.size() > keep) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
    if (!rows.empty()) {
      if (const json::Value* cursor = rows.back().find(cursor_column)) page.next = cursor->as_int64();
    }
  }
  page.rows = std::move(rows);
  return page;
}

std::int64_t page_sql_limit(std::int64_t limit) {
  if (limit < 0) return 1;
  return limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
}

}  // namespace qb::store
