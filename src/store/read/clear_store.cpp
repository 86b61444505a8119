#include "store/read/clear_store.hpp"

#include <string>
#include <string_view>

#include "store/read/query_value.hpp"
#include "store/write/schema.hpp"

namespace qb::store {

std::expected<std::int64_t, StoreError> clear_store(const StoreReader& reader) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto count = query_int64(*connection, "SELECT COUNT(*) FROM traces", {}, "count traces");
  if (!count) return std::unexpected(std::move(count.error()));
  auto full_text = has_logs_full_text(*connection);
  if (!full_text) return std::unexpected(std::move(full_text.error()));

  // Deferred: the write lock is taken by the first statement that writes, which, as the
  // transaction's first, waits for the writer thread's batch like any other writer (the busy
  // time-out). An error below leaves the transaction to the connection's close, which rolls it back.
  if (auto begun = connection->execute("BEGIN DEFERRED", "begin clearing"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // The peers' triggers would keep their tallies row by row as every peers row goes, where the
  // tables are otherwise emptied whole; they are made again, empty, below, also for a store written
  // before them, which its size kept without (write/schema.hpp).
  for (std::string_view trigger : kTallyTriggers) {
    const std::string name(trigger);
    if (auto dropped = connection->execute("DROP TRIGGER IF EXISTS " + name, "drop " + name); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }
  for (std::string_view table : kStoreTables) {
    if (table == "meta") continue;  // the schema version stays, so the file stays the agent's
    if (table == "logs_fts" && !*full_text) continue;
    const std::string name(table);
    if (auto deleted = connection->execute("DELETE FROM " + name, "clear " + name); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  // No log record is left, so no attribute name: the emptied log_extra_keys is exact, and says so
  // (write/log_extra_keys.hpp).
  if (auto kept = connection->execute("INSERT INTO log_extra_keys (key, logs) VALUES ('', 0)", "clear log_extra_keys");
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (auto made = connection->execute(schema_parts().tallies, "make the peers' tallies again"); !made) {
    return std::unexpected(std::move(made.error()));
  }
  if (auto committed = connection->execute("COMMIT", "commit clearing"); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return count->value_or(0);
}

}  // namespace qb::store
