#pragma once
// What the reads that count in C++ take of SQLite's columns, as the row objects of query_rows would
// hold them, and the one sum they may do themselves.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/value.hpp"

namespace qb::store::detail {

// The column's bytes as text, valid until the statement steps or resets.
inline std::string_view text_at(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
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

}  // namespace qb::store::detail
