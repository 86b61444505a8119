#pragma once
// Rows of one SELECT read in place: the cursor keeps a single row object for all rows of its
// statement and each step overwrites its values, texts into the storage of the texts before them.
// A read that condenses a hundred thousand rows (statistics, groups) looks at each row once and
// keeps little of it; a fresh object per row (some twenty keys and values, sorted) cost it more than
// SQLite's own stepping. query_rows and for_each_row hand out copies of the same objects.
//
//   step N:    row() = {"duration": 5, "kind": "http", ...}     members made once, key-sorted
//   step N+1:  row() = {"duration": 7, "kind": "task", ...}     the same members, new values
//
// Values follow query_rows' table (NULL null, INTEGER integer, REAL number or null, TEXT and BLOB
// string with bytes that are not UTF-8 made U+FFFD).

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/query_rows.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/statement.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// Used by one thread; the connection must outlive the cursor.
class RowCursor {
 public:
  // Prepares and binds as prepare_bound does, and fails as it does; `step` (a literal) names the
  // statement in errors.
  [[nodiscard]] static std::expected<RowCursor, StoreError> open(sqlite::Connection& connection, std::string_view sql,
                                                                 const std::vector<SqlValue>& params,
                                                                 std::string_view step);

  // Steps: true when row() holds the next row, false at the end. A failing step fails, and the
  // cursor is done.
  [[nodiscard]] std::expected<bool, StoreError> next();

  // The current row, as query_rows would give it (a column's name is SQLite's; of two columns of
  // one name the later one's value). Valid until the next call of next() or swap_row().
  [[nodiscard]] const RowObject& row() const { return row_; }

  // Where the member of this name lies in every row of the statement, for value(); none when no
  // column has the name.
  [[nodiscard]] std::optional<std::size_t> position_of(std::string_view name) const;
  // The member at a position from position_of in the current row; nullptr for none.
  [[nodiscard]] const json::Value* value(std::optional<std::size_t> position) const {
    return position ? &row_.begin()[*position].second : nullptr;
  }

  // A column of the current row as SQLite holds it, before any U+FFFD: its type (SQLITE_TEXT, ...)
  // and the bytes of a text or blob, for a read that must tell stored texts apart by their bytes or
  // find a row again by them. The type is to be asked first. Valid until the next call of next().
  [[nodiscard]] int stored_type(int column) const { return statement_.column_type(column); }
  [[nodiscard]] std::string_view stored_bytes(int column) const { return statement_.column_text(column); }

  // Hands the current row to `kept` without copying it, and takes the object `kept` held as the
  // storage for the next row. `kept` must be empty or a row this cursor handed out before: a read
  // that keeps the last few rows cycles through a few objects. row() is unspecified until next().
  void swap_row(RowObject& kept);

 private:
  RowCursor(sqlite::Statement statement, RowObject row, std::vector<std::size_t> positions)
      : statement_(std::move(statement)), row_(std::move(row)), positions_(std::move(positions)) {}

  sqlite::Statement statement_;
  RowObject row_;                       // one member per distinct column name
  std::vector<std::size_t> positions_;  // by column: its member's position in row_
};

}  // namespace qb::store
