#include "store/read/cursor_page.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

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

std::expected<CursorPage, StoreError> query_page(sqlite::Connection& connection, std::string_view select, Clause clause,
                                                 std::string_view cursor_sql, std::string_view cursor_column,
                                                 std::int64_t limit, std::optional<std::int64_t> before,
                                                 RowObject (*finish)(RowObject)) {
  std::string condition = std::move(clause.sql);
  if (before) {
    // Appended without parentheses: the clause puts each of its parts in parentheses.
    condition += fmt::format(" AND {} < ?", cursor_sql);
    clause.params.emplace_back(*before);
  }
  clause.params.emplace_back(page_sql_limit(limit));
  auto rows = query_rows(connection, fmt::format(fmt::runtime(select), condition), std::move(clause.params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  CursorPage page = cursor_page(std::move(*rows), std::max<std::int64_t>(limit, 0), cursor_column);
  for (RowObject& row : page.rows) row = finish(std::move(row));
  return page;
}

}  // namespace qb::store
