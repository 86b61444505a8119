#pragma once
// The one routine that runs a read's SELECT: positional parameters in, every row out as a JSON
// object keyed by column name. Row objects are key-sorted, so an answer lists its members in byte
// order of their names whatever the order of the SELECT.
//
//   stored value   JSON value
//   NULL           null
//   INTEGER        integer (signed 64-bit)
//   REAL           number; infinity becomes null
//   TEXT, BLOB     string; bytes that are not UTF-8 become U+FFFD

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

using RowObject = json::Object;

// The name of query_rows' statement in its errors.
inline constexpr std::string_view kQueryRowsStep = "query rows";

// Runs one SELECT with `params` bound to its "?" placeholders in order; the rows in the order SQLite
// delivers them. A column's name is SQLite's ("AS" names, else the column's own name); two columns
// of one name leave the later one's value. Fails, with no rows, when preparing fails, when the
// number of parameters differs from the statement's placeholders, or at the first failing step.
[[nodiscard]] std::expected<std::vector<RowObject>, StoreError> query_rows(sqlite::Connection& connection,
                                                                          std::string_view sql,
                                                                          std::vector<SqlValue> params);

// query_rows without the list: each row object goes to `each` as soon as it is read, in the same
// order and form, so that a read condensing many rows never holds them all. Fails as query_rows
// does; `each` has seen the rows read before the failure.
[[nodiscard]] std::expected<void, StoreError> for_each_row(sqlite::Connection& connection, std::string_view sql,
                                                           std::vector<SqlValue> params,
                                                           const std::function<void(RowObject&&)>& each);

// The statement prepared with `params` bound to its placeholders in order, ready to step: the first
// half of query_rows, for reads that take their values straight from SQLite. Fails when preparing
// fails, when `sql` holds no statement, or when the number of parameters differs from the
// statement's placeholders. `step` names the statement in errors and must be a literal.
[[nodiscard]] std::expected<sqlite::Statement, StoreError> prepare_bound(sqlite::Connection& connection,
                                                                        std::string_view sql,
                                                                        const std::vector<SqlValue>& params,
                                                                        std::string_view step);

// "?, ?, ?" for n = 3: the placeholders of a statement that takes one parameter per item of a list;
// the empty text for 0.
[[nodiscard]] std::string placeholders(std::size_t n);

// Each row object as an object value, in order, for reads that hand rows on as plain JSON.
[[nodiscard]] std::vector<json::Value> rows_to_values(std::vector<RowObject> rows);

}  // namespace qb::store
