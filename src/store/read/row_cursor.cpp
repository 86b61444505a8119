#include "store/read/row_cursor.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace qb::store {
namespace {

// The bytes of a TEXT or BLOB value as a JSON string, into `text` (whose storage is reused).
void assign_text(std::string& text, const void* data, int size) {
  if (data == nullptr || size <= 0) {
    text.clear();
    return;
  }
  const std::string_view bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
  if (base::is_valid_utf8(bytes)) {
    text.assign(bytes);
  } else {
    text = base::to_valid_utf8(bytes);
  }
}

// Overwrites `value` with the column's value of the current row.
void refresh(json::Value& value, sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  switch (type) {
    case SQLITE_INTEGER: value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)); return;
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      value = std::isfinite(d) ? json::Value(d) : json::Value();
      return;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The text is read first: sqlite3_column_bytes then gives the length of what it returned.
      const void* data = type == SQLITE_TEXT
                             ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                             : sqlite3_column_blob(stmt, column);
      const int size = sqlite3_column_bytes(stmt, column);
      if (value.as_string() == nullptr) value = std::string();
      assign_text(*value.as_string(), data, size);
      return;
    }
    default: value = json::Value(); return;
  }
}

}  // namespace

std::expected<RowCursor, StoreError> RowCursor::open(sqlite::Connection& connection, std::string_view sql,
                                                     const std::vector<SqlValue>& params, std::string_view step) {
  auto statement = prepare_bound(connection, sql, params, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();
  const int columns = sqlite3_column_count(stmt);
  std::vector<RowObject::Member> members;
  members.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    members.emplace_back(name != nullptr ? std::string(name) : std::string(), json::Value());
  }
  RowObject row = RowObject::from_unsorted(std::move(members));
  // Columns of one name share a member; refreshed in column order, the later value stays.
  std::vector<std::size_t> positions;
  positions.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    const std::string_view key = name != nullptr ? std::string_view(name) : std::string_view();
    const auto at = std::find_if(row.begin(), row.end(), [key](const RowObject::Member& m) { return m.first == key; });
    positions.push_back(static_cast<std::size_t>(at - row.begin()));
  }
  return RowCursor(std::move(*statement), std::move(row), std::move(positions));
}

std::expected<bool, StoreError> RowCursor::next() {
  auto more = statement_.step();
  if (!more || !*more) return more;
  sqlite3_stmt* stmt = statement_.get();
  const auto members = row_.begin();
  for (std::size_t c = 0; c < positions_.size(); ++c) refresh(members[positions_[c]].second, stmt, static_cast<int>(c));
  return true;
}

std::optional<std::size_t> RowCursor::position_of(std::string_view name) const {
  const auto at = std::find_if(row_.begin(), row_.end(), [name](const RowObject::Member& m) { return m.first == name; });
  if (at == row_.end()) return std::nullopt;
  return static_cast<std::size_t>(at - row_.begin());
}

void RowCursor::swap_row(RowObject& kept) {
  if (kept.empty()) kept = row_;  // gives the cursor an object of its shape to fill
  std::swap(kept, row_);
}

}  // namespace qb::store
