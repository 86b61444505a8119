/*
 * Opens an SQLite file and turns SQL text into runnable statements, handing failures back as a
 * StoreError. execute() compiles and runs a script piece by piece, while prepare() compiles one
 * statement and leaves running it to the caller. Both build their errors from the connection's
 * latest failure, so error() has to be called before another SQLite call replaces it.
 */
#include "store/sqlite/connection.hpp"

#include <string>

namespace qb::store::sqlite {

namespace {
// Made while static objects are, before main(), when nothing has used SQLite yet (connection.hpp).
[[maybe_unused]] const bool library_configured = (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), true);
}  // namespace

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const std::string name = path.string();
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = StoreError::sqlite(rc, "open " + name, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // message belongs to that handle, so the error is built first.
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(error));
  }
  // From here on, result codes are the detailed ones, such as 2067 for a broken UNIQUE constraint
  // where the plain code is 19.
  sqlite3_extended_result_codes(raw, 1);
  return Connection(raw);
}

Connection::~Connection() {
  // Statements first: a connection with live statements would only close as a zombie.
  cache_.reset();
}

StoreError Connection::error(std::string_view step) const {
  return StoreError::sqlite(sqlite3_extended_errcode(db_.get()), step, sqlite3_errmsg(db_.get()));
}

// Each statement is compiled only after the previous one has run, so an INSERT can use a table
// created earlier in the same text. A failure stops the script, and outside a transaction the
// earlier statements keep their effect.
std::expected<void, StoreError> Connection::execute(std::string_view sql, std::string_view step) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_.get(), rest, static_cast<int>(end - rest), &raw, &tail) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(error(step));
    }
    if (raw == nullptr) break;  // only white space or comments were left
    Statement statement(db_.get(), raw, step);
    if (auto done = statement.run(); !done) return std::unexpected(std::move(done.error()));
    rest = tail;
  }
  return {};
}

// No tail is requested, so text after the first statement is ignored.
std::expected<Statement, StoreError> Connection::prepare(std::string_view sql, std::string_view step) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(error(step));
  }
  return Statement(db_.get(), raw, step);
}

}  // namespace qb::store::sqlite
