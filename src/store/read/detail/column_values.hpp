#pragma once
// What the reads that count in C++ take of SQLite's columns, as the row objects of query_rows would
// hold them, and the one sum they may do themselves.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/statement.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The column's bytes as text, valid until the statement steps or resets.
inline std::string_view text_at(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// The column's value with its type, as a parameter binds it again: a read that hands a value it
// read to a later statement (a key, a kind) compares it as SQLite stored it.
inline SqlValue sql_value_at(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: return std::string(text_at(stmt, column));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      return SqlBlob(bytes, bytes + sqlite3_column_bytes(stmt, column));
    }
    default: return SqlNull{};
  }
}

// A text as query_rows makes it a JSON string: bytes that are not UTF-8 become U+FFFD.
inline json::Value text_value(std::string_view bytes) {
  return json::Value(base::is_valid_utf8(bytes) ? std::string(bytes) : base::to_valid_utf8(bytes));
}

// Adds a non-negative integer to a sum of such. Their partial sums only grow, so they overflow in
// SQLite's order (SUM raises an error then) only if their total does: a C++ sum of them in any
// order is exactly SQLite's. False (the sum unusable) for a negative value, such as a duration past
// 2^63 as the writer stores it, or when the total passes 64 bits.
inline bool add_non_negative(std::int64_t& sum, std::int64_t value) {
  return value >= 0 && !__builtin_add_overflow(sum, value, &sum);
}

// The current row's values, fetched once a row: sqlite3_column_type, _text and _bytes each check
// the statement again, three calls a column where one does, on millions of rows. Valid until the
// statement steps or resets; at most 16 columns.
class RowValues {
 public:
  void fetch(sqlite3_stmt* stmt) {
    const int columns = std::min(sqlite3_column_count(stmt), static_cast<int>(at_.size()));
    for (int column = 0; column < columns; ++column) at_[column] = sqlite3_column_value(stmt, column);
  }
  [[nodiscard]] int type(int column) const { return sqlite3_value_type(at_[column]); }
  [[nodiscard]] bool is(int column, int wanted, bool or_null = false) const {
    const int found = type(column);
    return found == wanted || (or_null && found == SQLITE_NULL);
  }
  [[nodiscard]] std::string_view text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(at_[column]));
    return {bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(at_[column]))};
  }
  [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_value_int64(at_[column]); }
  [[nodiscard]] double real(int column) const { return sqlite3_value_double(at_[column]); }
  // A text, an integer or NULL as query_rows makes it a JSON value; nothing for any other value.
  [[nodiscard]] std::optional<json::Value> json_at(int column) const {
    switch (type(column)) {
      case SQLITE_TEXT: return text_value(text(column));
      case SQLITE_INTEGER: return json::Value(integer(column));
      case SQLITE_NULL: return json::Value();
      default: return std::nullopt;
    }
  }

 private:
  std::array<sqlite3_value*, 16> at_{};
};

// Steps the statement and fetches the new row's values: true with a row, false at the end.
inline std::expected<bool, StoreError> step_into(sqlite::Statement& statement, RowValues& row) {
  auto more = statement.step();
  if (more && *more) row.fetch(statement.get());
  return more;
}

}  // namespace qb::store::detail
