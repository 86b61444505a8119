#include "store/read/store_reader.hpp"

#include <string>

#include "store/read/detail/attr_function.hpp"

namespace qb::store {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

StoreReader new_store_reader(const std::filesystem::path& path) { return StoreReader(path); }

std::expected<sqlite::Connection, StoreError> open_reader(const std::filesystem::path& path) {
  // SQLite takes a NUL-terminated name: a NUL inside would silently open another file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(StoreError::sqlite(SQLITE_CANTOPEN, "open store", "the store path holds a NUL byte"));
  }
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (sqlite3_busy_timeout(connection->get(), kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(connection->error("set busy time-out"));
  }
  if (detail::add_attr_function(connection->get()) != SQLITE_OK) {
    return std::unexpected(connection->error("add the attribute function"));
  }
  // The last connection to close on a WAL store folds the whole log back into the file, holding
  // the store for as long as that takes: after the writer died, a reader closing last held a log of
  // gigabytes for longer than a restarting agent would wait. Only the writer checkpoints.
  if (sqlite3_db_config(connection->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return std::unexpected(connection->error("keep the log at close"));
  }
  return connection;
}

}  // namespace qb::store
