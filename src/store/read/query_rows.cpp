/*
 * Runs SELECTs with positional parameters, either handing rows to a callback one by one or
 * gathering them in a list. The gathering read is the streaming one with a callback that appends,
 * so both share one loop and the same failures. A caller that wants raw column values takes a
 * bound statement instead and steps it itself.
 */
#include "store/read/query_rows.hpp"

#include <string>

#include "store/read/row_cursor.hpp"

namespace qb::store {

std::expected<sqlite::Statement, StoreError> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                                           const std::vector<SqlValue>& params, std::string_view step) {
  auto statement = connection.prepare(sql, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();
  // SQLite prepares blank text or a lone comment without an error and gives a null handle, so
  // success above does not prove there is a statement.
  if (stmt == nullptr) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISUSE, step, "the SQL text holds no statement"));
  }
  const int expected = sqlite3_bind_parameter_count(stmt);
  // SQLite would read an unbound placeholder as NULL, so a short list could give wrong rows
  // without any error. The count is the highest parameter index: a statement using ?1 twice takes
  // one value.
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected(StoreError::sqlite(SQLITE_RANGE, step,
                                              "the statement takes " + std::to_string(expected) + " parameters, " +
                                                  std::to_string(params.size()) + " given"));
  }
  // SQLite numbers parameters from 1, so params[0] goes to index 1.
  for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i) + 1, params[i]);
  return statement;
}

std::expected<void, StoreError> for_each_row(sqlite::Connection& connection, std::string_view sql,
                                             std::vector<SqlValue> params,
                                             const std::function<void(RowObject&&)>& each) {
  auto cursor = RowCursor::open(connection, sql, params, kQueryRowsStep);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  for (;;) {
    auto more = cursor->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    each(RowObject(cursor->row()));
  }
}

std::expected<std::vector<RowObject>, StoreError> query_rows(sqlite::Connection& connection, std::string_view sql,
                                                             std::vector<SqlValue> params) {
  std::vector<RowObject> rows;
  auto done = for_each_row(connection, sql, std::move(params), [&rows](RowObject&& row) { rows.push_back(std::move(row)); });
  // Rows gathered before the failure are dropped with the local list.
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

std::string placeholders(std::size_t n) {
  std::string text;
  // The text needs 3n - 2 bytes, 7 for n = 3, so 3n is enough for the loop to append without
  // growing.
  text.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::vector<json::Value> rows_to_values(std::vector<RowObject> rows) {
  std::vector<json::Value> values;
  values.reserve(rows.size());
  for (RowObject& row : rows) values.emplace_back(std::move(row));
  return values;
}

}  // namespace qb::store
