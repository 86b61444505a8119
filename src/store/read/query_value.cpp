/*
 * Reads one integer from a statement's first row, and answers yes-or-no questions about the schema
 * with it. Both checks count matching entries in sqlite_master, and pass a failure on as an error,
 * so that it is not mistaken for a missing table or index.
 */
#include "store/read/query_value.hpp"

#include "store/read/query_rows.hpp"

namespace qb::store {

std::expected<std::optional<std::int64_t>, StoreError> query_int64(sqlite::Connection& connection, std::string_view sql,
                                                                   std::vector<SqlValue> params,
                                                                   std::string_view step) {
  auto statement = prepare_bound(connection, sql, params, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A count(*) without GROUP BY gives a row even when nothing matches, so the checks below get 0
  // here, not this error.
  if (!*row) return std::unexpected(StoreError::sqlite(SQLITE_DONE, step, "the statement returned no row"));
  // The type is tested before the value is read because SQLite converts on request: the text 'abc'
  // would come out as 0.
  switch (statement->column_type(0)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(statement->column_int64(0));
    default: return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, step, "the value is not an integer"));
  }
}

std::expected<bool, StoreError> has_logs_full_text(sqlite::Connection& connection) {
  auto tables =
      query_int64(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'logs_fts'", {}, "look for logs_fts");
  if (!tables) return std::unexpected(std::move(tables.error()));
  return tables->value_or(0) > 0;
}

std::expected<bool, StoreError> has_index(sqlite::Connection& connection, std::string_view name) {
  // The name is bound, not pasted into the SQL, so a quote in it stays data.
  auto indexes = query_int64(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                             {std::string(name)}, "look for an index");
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  return indexes->value_or(0) > 0;
}

}  // namespace qb::store
