#pragma once
// Reads that want one number of one statement (a count, a maximum, a percentile) take it straight
// from SQLite, without building row objects.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The first column of the first row as a signed 64-bit integer, none when it is NULL. A statement
// that gives no row at all, or a value that is neither an integer nor NULL, is an error of the
// SQLite kind, as is every failure to prepare, bind or step. `step` names the statement in errors
// and must be a literal.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> query_int64(sqlite::Connection& connection,
                                                                                 std::string_view sql,
                                                                                 std::vector<SqlValue> params,
                                                                                 std::string_view step);

// Whether the store has its full-text table of log messages: its creation may have failed (an
// SQLite without FTS5), and an SDK may have made the file, so each read that cares asks its store.
[[nodiscard]] std::expected<bool, StoreError> has_logs_full_text(sqlite::Connection& connection);

// Whether the store has an index of that name. The agent builds its indexes when it opens the store,
// but an MCP server may read a file that only an SDK has written: a read that names an index
// (INDEXED BY) asks first.
[[nodiscard]] std::expected<bool, StoreError> has_index(sqlite::Connection& connection, std::string_view name);

}  // namespace qb::store
