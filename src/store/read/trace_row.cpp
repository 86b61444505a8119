/*
 * Runs a query and rewrites each row it returns, so that the three comma-joined texts become JSON
 * arrays.
 */
#include "store/read/trace_row.hpp"

#include <array>

#include "base/split.hpp"

namespace qb::store {

RowObject split_list_columns(RowObject row) {
  static constexpr std::array<std::string_view, 3> kListColumns = {"issue_kinds", "db_aliases", "cache_aliases"};
  for (std::string_view name : kListColumns) {
    std::string text;
    if (json::Value* member = row.find(name); member != nullptr) {
      // The member is left with a moved-from string only until the set below replaces it.
      if (std::string* s = member->as_string()) text = std::move(*s);
    }
    json::Array items;
    for (std::string_view piece : base::split_nonempty(text, ',')) items.emplace_back(piece);
    row.set(std::string(name), json::Value(std::move(items)));
  }
  return row;
}

std::expected<std::vector<TraceRow>, StoreError> query_trace_rows(sqlite::Connection& connection, std::string_view sql,
                                                                 std::vector<SqlValue> params) {
  auto rows = query_rows(connection, sql, std::move(params));
  // An error is passed on as it is, before any row is touched.
  if (!rows) return rows;
  // Rows are rewritten in place, which keeps the query's order.
  for (RowObject& row : *rows) row = split_list_columns(std::move(row));
  return rows;
}

}  // namespace qb::store
