#include "store/write/batch_writer.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "store/write/trace_rows.hpp"

namespace qb::store {

namespace {

std::expected<void, StoreError> prune(Store& store) {
  sqlite::Connection& connection = store.connection();
  if (auto done = connection.execute("CREATE TEMP TABLE IF NOT EXISTS pruned (id TEXT PRIMARY KEY); DELETE FROM pruned;",
                                     "prepare pruning");
      !done) {
    return done;
  }
  std::int64_t chosen = 0;
  {
    auto statement = connection.cached("INSERT INTO pruned SELECT id FROM traces ORDER BY start DESC LIMIT -1 OFFSET ?1",
                                       "choose the traces to prune");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, static_cast<std::int64_t>(store.max_traces()));
    if (auto done = (*statement)->run(); !done) return done;
    chosen = sqlite3_changes64(connection.get());
  }
  if (chosen > 0) {
    if (auto done = count_pruned_log_extra_keys(connection, store.log_extra_keys()); !done) return done;
    if (auto done = connection.execute("DELETE FROM traces WHERE id IN (SELECT id FROM pruned)", "prune traces"); !done) {
      return done;
    }
    if (auto done = detail::delete_trace_rows(connection, store.full_text(), "trace_id IN (SELECT id FROM pruned)", std::nullopt);
        !done) {
      return done;
    }
  }
  store.set_written_since_pruning(0);
  return {};
}

}  // namespace

std::expected<void, StoreError> write_batch(Store& store, std::span<const protocol::ReceivedTrace> traces) {
  sqlite::Connection& connection = store.connection();
  refill_log_extra_keys_if_due(connection, store.log_extra_keys());
  // IMMEDIATE, not DEFERRED: a deferred transaction that has read (the replacement check) cannot
  // wait for another writer's lock and would fail at once instead of waiting the busy time-out.
  if (auto done = connection.execute("BEGIN IMMEDIATE", "BEGIN IMMEDIATE"); !done) return done;
  sqlite::RollbackGuard guard(connection);
  LogExtraKeys& extra_keys = store.log_extra_keys();
  if (auto done = begin_log_extra_keys(connection, extra_keys); !done) return done;

  // The names of the log attributes of the batch's trace ids before (a stored copy it replaces)
  // and after, once per id however often the batch holds it; after only for the ids whose traces
  // have such names.
  std::map<std::string_view, bool> ids;  // id, whether one of its traces may hold a name
  for (const protocol::ReceivedTrace& received : traces) {
    ids[received.trace.id] |= may_hold_log_extra_keys(received.trace);
  }
  for (const auto& [id, named] : ids) {
    if (auto done = count_trace_log_extra_keys(connection, extra_keys, id, -1); !done) return done;
  }
  for (const protocol::ReceivedTrace& received : traces) {
    if (auto done = write_trace(connection, store.full_text(), received.trace, received.json); !done) return done;
  }
  for (const auto& [id, named] : ids) {
    if (!named) continue;
    if (auto done = count_trace_log_extra_keys(connection, extra_keys, id, +1); !done) return done;
  }
  store.set_written_since_pruning(store.written_since_pruning() + traces.size());

  const std::uint64_t step = std::max<std::uint64_t>(store.max_traces() / 10, 1);
  if (static_cast<std::int64_t>(store.written_since_pruning()) >= static_cast<std::int64_t>(step)) {
    if (auto done = prune(store); !done) return done;
  }
  if (auto done = end_log_extra_keys(connection, extra_keys); !done) return done;
  if (auto done = connection.execute("COMMIT", "COMMIT"); !done) return done;
  // The batch is stored whatever the log's checkpoint does: one that could not finish is tried again
  // after a later batch.
  (void)store.log().check(connection.get());
  return {};
}

}  // namespace qb::store
