#pragma once
// An open SQLite connection, owned: its cached statements are finalized and the file closed when the
// Connection dies. Move-only. Opened without SQLite's own mutex: one thread uses it at a time.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "store/sqlite/statement.hpp"
#include "store/sqlite/statement_cache.hpp"
#include "store/store_error.hpp"

namespace qb::store::sqlite {

inline constexpr std::size_t kStatementCacheSize = 64;

// SQLite's process-wide settings, which take effect only before its first use, are made by a static
// initializer of connection.cpp, so before main() of every program that opens a connection:
//  - No memory statistics. SQLite keeps them under one process-wide mutex, taken at every allocation
//    of every connection (and this build of it allocates each small object apart). The writer, the
//    log's copier and the console's reads run on threads of their own, and they took turns at that
//    mutex: on a store of 300,000 traces written at 520 traces a second, three clients reading back
//    to back made 522 reads in three minutes with the statistics and 1,412 without. The agent never
//    reads them.

class Connection {
 public:
  // Opens (with `flags` of sqlite3_open_v2; SQLITE_OPEN_NOMUTEX is added) the file at `path`.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs every statement of `sql` in turn, ignoring rows. `step` names the work in an error.
  [[nodiscard]] std::expected<void, StoreError> execute(std::string_view sql, std::string_view step);
  // A statement prepared for this use only (finalized when it dies).
  [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql, std::string_view step);
  // A statement from the connection's cache; `sql` and `step` must be literals.
  [[nodiscard]] std::expected<CachedStatement, StoreError> cached(std::string_view sql, std::string_view step) {
    return cache_->get(db_.get(), sql, step);
  }

  [[nodiscard]] bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  [[nodiscard]] std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  [[nodiscard]] StoreError error(std::string_view step) const;
  [[nodiscard]] sqlite3* get() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(kStatementCacheSize)) {}

  std::unique_ptr<sqlite3, Close> db_;
  std::unique_ptr<StatementCache> cache_;  // finalized before db_ closes (see the destructor)
};

// Rolls back whatever a transaction left open when its code returns early; a rollback that fails
// too is ignored, since the first error is the one worth reporting (SQLite rolls back on close
// anyway).
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& connection) : connection_(connection) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() {
    if (connection_.in_transaction()) (void)connection_.execute("ROLLBACK", "ROLLBACK");
  }

 private:
  Connection& connection_;
};

}  // namespace qb::store::sqlite
