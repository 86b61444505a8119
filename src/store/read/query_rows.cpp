#include "store/read/query_rows.hpp"

#include <cmath>
#include <string>

#include "base/utf8.hpp"

namespace qb::store {
namespace {

constexpr std::string_view kStep = "query rows";

json::Value text_value(const void* data, int size) {
  if (data == nullptr || size <= 0) return json::Value(std::string());
  std::string_view bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
  if (base::is_valid_utf8(bytes)) return json::Value(bytes);
  return json::Value(base::to_valid_utf8(bytes));
}

json::Value column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, column);
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      return text_value(text, sqlite3_column_bytes(stmt, column));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(stmt, column);
      return text_value(blob, sqlite3_column_bytes(stmt, column));
    }
    default: return json::Value();
  }
}

}  // namespace

std::expected<sqlite::Statement, StoreError> prepare_bound(sqlite::Connection& connection, std::string_view sql,
                                                           const std::vector<SqlValue>& params, std::string_view step) {
  auto statement = connection.prepare(sql, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();
  if (stmt == nullptr) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISUSE, step, "the SQL text holds no statement"));
  }
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected(StoreError::sqlite(SQLITE_RANGE, step,
                                              "the statement takes " + std::to_string(expected) + " parameters, " +
                                                  std::to_string(params.size()) + " given"));
  }
  for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i) + 1, params[i]);
  return statement;
}

std::expected<void, StoreError> for_each_row(sqlite::Connection& connection, std::string_view sql,
                                             std::vector<SqlValue> params,
                                             const std::function<void(RowObject&&)>& each) {
  auto statement = prepare_bound(connection, sql, params, kStep);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();

  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::vector<RowObject::Member> members;
    members.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      members.emplace_back(name != nullptr ? std::string(name) : std::string(), column_value(stmt, c));
    }
    each(RowObject::from_unsorted(std::move(members)));  // a repeated name keeps the later value
  }
  return {};
}

std::expected<std::vector<RowObject>, StoreError> query_rows(sqlite::Connection& connection, std::string_view sql,
                                                             std::vector<SqlValue> params) {
  std::vector<RowObject> rows;
  auto done = for_each_row(connection, sql, std::move(params), [&rows](RowObject&& row) { rows.push_back(std::move(row)); });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

std::string placeholders(std::size_t n) {
  std::string text;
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
