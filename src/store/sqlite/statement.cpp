/*
 * Binds parameters to a prepared statement, steps it and reads its columns. The bind overloads
 * pass their result codes to note_bind(), which stores a refusal in bind_error_ for step() to
 * report. The order is bind, step, read the columns while a row is current, then reset() before
 * binding again for another run.
 */
#include "store/sqlite/statement.hpp"

#include <limits>

namespace qb::store::sqlite {

// Keeps the first failure only: if parameters 2 and 3 are both refused, the code for 2 is the one
// reported.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) [[unlikely]] bind_error_ = rc;
}

void Statement::bind(int index, std::int64_t value) { note_bind(sqlite3_bind_int64(stmt_.get(), index, value)); }

void Statement::bind(int index, double value) { note_bind(sqlite3_bind_double(stmt_.get(), index, value)); }

void Statement::bind(int index, std::string_view text) {
  // The length is passed as an int. A size above 2147483647 could turn negative in the cast, and
  // SQLite takes a negative text length to mean "up to the first zero byte".
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) [[unlikely]] {
    note_bind(SQLITE_TOOBIG);
    return;
  }
  // A non-null pointer even for the empty text: SQLite binds a null pointer as NULL, not as ''.
  const char* data = text.data() != nullptr ? text.data() : "";
  note_bind(sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

// The case numbers are positions in the SqlValue variant, so reordering its alternatives means
// changing this switch too.
void Statement::bind(int index, const SqlValue& value) {
  switch (value.index()) {
    case 0: bind_null(index); break;
    case 1: bind(index, std::get<std::int64_t>(value)); break;
    case 2: bind(index, std::get<double>(value)); break;
    case 3: bind(index, std::string_view(std::get<std::string>(value))); break;
    default: {
      const SqlBlob& blob = std::get<SqlBlob>(value);
      if (blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) [[unlikely]] {
        note_bind(SQLITE_TOOBIG);
        return;
      }
      // An empty vector may have a null data pointer, which SQLite would bind as NULL; the ""
      // keeps it a blob of length zero.
      note_bind(sqlite3_bind_blob(stmt_.get(), index, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                                  static_cast<int>(blob.size()), SQLITE_TRANSIENT));
    }
  }
}

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(stmt_.get(), index)); }

StoreError Statement::error(int rc) const {
  // sqlite3_errmsg describes the connection's last failure, which is this one when rc came from the
  // step; a refused bind has no message there, so name its code instead.
  const char* message = (db_ != nullptr && sqlite3_extended_errcode(db_) == rc) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return StoreError::sqlite(rc, step_, message);
}

std::expected<bool, StoreError> Statement::step() {
  // A refused bind stops the statement before SQLite runs it, so no row is written with a
  // parameter missing. The error stays until reset().
  if (bind_error_ != SQLITE_OK) [[unlikely]] {
    int rc = bind_error_;
    return std::unexpected(StoreError::sqlite(rc, step_, sqlite3_errstr(rc)));
  }
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(sqlite3_extended_errcode(db_)));
}

std::expected<void, StoreError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// sqlite3_reset() leaves parameters bound, hence the separate clearing call. Its result is ignored
// because it only repeats the failure of the last step.
void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bind_error_ = SQLITE_OK;
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::string_view Statement::column_text(int column) const {
  // The text is fetched before its length because fetching may convert the value: an integer 42
  // becomes "42", and the byte count is then 2.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // NULL yields an empty view, just like ''. Where the difference matters, call column_type()
  // before this method, since its answer is undefined after a conversion.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }

}  // namespace qb::store::sqlite
