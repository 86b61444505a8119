#include "store/write/batch_writer.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "store/write/trace_rows.hpp"

namespace qb::store {

namespace {

// Deletes the oldest traces past the newest max_traces, at most what the transaction may still
// prune; the counter goes back to 0 once none are left past them.
std::expected<void, StoreError> prune(Store& store, PendingLogText* log_text) {
  sqlite::Connection& connection = store.connection();
  const std::int64_t room = store.most_pruned_at_once() - store.pruned_in_transaction();
  if (room <= 0) return {};  // the next transaction goes on
  if (auto done = connection.execute("CREATE TEMP TABLE IF NOT EXISTS pruned (id TEXT PRIMARY KEY); DELETE FROM pruned;",
                                     "prepare pruning");
      !done) {
    return done;
  }
  std::int64_t chosen = 0;
  {
    auto statement = connection.cached(
        "INSERT INTO pruned SELECT id FROM (SELECT id, start FROM traces ORDER BY start DESC LIMIT -1 OFFSET ?1) "
        "ORDER BY start LIMIT ?2",
        "choose the traces to prune");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, static_cast<std::int64_t>(store.max_traces()));
    (*statement)->bind(2, room);
    if (auto done = (*statement)->run(); !done) return done;
    chosen = sqlite3_changes64(connection.get());
  }
  if (chosen > 0) {
    if (auto done = count_pruned_log_extra_keys(connection, store.log_extra_keys()); !done) return done;
    if (auto done = connection.execute("DELETE FROM traces WHERE id IN (SELECT id FROM pruned)", "prune traces"); !done) {
      return done;
    }
    if (auto done = detail::delete_trace_rows(connection, log_text, "trace_id IN (SELECT id FROM pruned)", std::nullopt);
        !done) {
      return done;
    }
  }
  store.set_pruned_in_transaction(store.pruned_in_transaction() + chosen);
  if (chosen < room) store.set_written_since_pruning(0);
  return {};
}

// One batch inside the open transaction: its traces, then the rotation. Its logs' full-text rows
// are left in `log_text` for the caller to write.
std::expected<void, StoreError> write_in_transaction(Store& store, std::span<const protocol::ReceivedTrace> traces,
                                                     PendingLogText* log_text) {
  sqlite::Connection& connection = store.connection();
  LogExtraKeys& extra_keys = store.log_extra_keys();
  begin_batch_log_extra_keys(extra_keys);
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
    if (auto done = write_trace(connection, log_text, received.trace, received.json); !done) return done;
  }
  for (const auto& [id, named] : ids) {
    if (!named) continue;
    if (auto done = count_trace_log_extra_keys(connection, extra_keys, id, +1); !done) return done;
  }
  store.set_written_since_pruning(store.written_since_pruning() + traces.size());

  const std::uint64_t step = std::max<std::uint64_t>(store.max_traces() / 10, 1);
  if (static_cast<std::int64_t>(store.written_since_pruning()) >= static_cast<std::int64_t>(step)) {
    if (auto done = prune(store, log_text); !done) return done;
  }
  // In the batch's savepoint, so that a batch rolled back alone takes its counts back with it.
  return end_log_extra_keys(connection, extra_keys);
}

// A batch among others: in a savepoint, rolled back alone when it fails. An error that ended the
// whole transaction (SQLite takes it back itself on a full disk or lost memory) is returned as the
// transaction's own.
std::expected<void, StoreError> write_in_savepoint(Store& store, std::span<const protocol::ReceivedTrace> traces,
                                                   PendingLogText* log_text, std::optional<StoreError>& lost_transaction) {
  sqlite::Connection& connection = store.connection();
  if (auto done = connection.execute("SAVEPOINT batch", "SAVEPOINT"); !done) {
    lost_transaction = done.error();
    return done;
  }
  auto written = write_in_transaction(store, traces, log_text);
  if (log_text != nullptr) {
    // Within the savepoint: a batch rolled back takes its full-text rows with it.
    if (written) written = log_text->write(connection);
    log_text->clear();
  }
  if (!written && !connection.in_transaction()) {
    lost_transaction = written.error();
    return written;
  }
  auto ended = connection.execute(written ? "RELEASE batch" : "ROLLBACK TO batch; RELEASE batch", "RELEASE");
  if (!ended) {
    lost_transaction = ended.error();
    return ended;
  }
  return written;
}

using Outcomes = std::vector<std::expected<void, StoreError>>;

// The batches in one transaction: straight, or each in a savepoint of its own. Written straight,
// nothing when a batch failed and the transaction could be rolled back, for the caller to write them
// again in savepoints.
std::optional<Outcomes> write_transaction(Store& store, std::span<const std::span<const protocol::ReceivedTrace>> batches,
                                          bool straight) {
  Outcomes outcomes;
  const auto every_batch = [&](const StoreError& error) {
    outcomes.assign(batches.size(), std::unexpected(error));
    return outcomes;
  };
  sqlite::Connection& connection = store.connection();
  // IMMEDIATE, not DEFERRED: a deferred transaction that has read (the replacement check) cannot
  // wait for another writer's lock and would fail at once instead of waiting the busy time-out.
  if (auto done = connection.execute("BEGIN IMMEDIATE", "BEGIN IMMEDIATE"); !done) return every_batch(done.error());
  sqlite::RollbackGuard guard(connection);
  store.set_pruned_in_transaction(0);
  if (auto done = begin_log_extra_keys(connection, store.log_extra_keys()); !done) return every_batch(done.error());
  PendingLogText log_text;  // its rows point into `batches`, which outlive it
  PendingLogText* const pending = store.full_text() ? &log_text : nullptr;

  if (batches.size() == 1) {
    auto written = write_in_transaction(store, batches.front(), pending);
    if (written && pending != nullptr) written = pending->write(connection);
    outcomes.push_back(std::move(written));
    if (!outcomes.front()) return outcomes;  // the guard rolls it back
  } else if (straight) {
    std::expected<void, StoreError> written;
    for (const std::span<const protocol::ReceivedTrace> batch : batches) {
      written = write_in_transaction(store, batch, pending);
      if (!written) break;
    }
    // The full-text rows come last; should they fail, the group is written again batch by batch
    // as for any failing batch, which tells which batch the failure belongs to.
    if (written && pending != nullptr) written = pending->write(connection);
    if (!written) {
      if (!connection.in_transaction()) return every_batch(written.error());
      return std::nullopt;  // the guard rolls it back
    }
    outcomes.resize(batches.size());
  } else {
    std::optional<StoreError> lost_transaction;
    for (const std::span<const protocol::ReceivedTrace> batch : batches) {
      outcomes.push_back(write_in_savepoint(store, batch, pending, lost_transaction));
      if (lost_transaction) return every_batch(*lost_transaction);
    }
  }
  if (auto done = connection.execute("COMMIT", "COMMIT"); !done) return every_batch(done.error());
  // The batches are stored whatever the log's checkpoint does: one that could not finish is tried
  // again after a later batch.
  (void)store.log().check(connection.get());
  return outcomes;
}

}  // namespace

std::expected<void, StoreError> write_batch(Store& store, std::span<const protocol::ReceivedTrace> traces) {
  const std::span<const protocol::ReceivedTrace> one[] = {traces};
  return std::move(write_batches(store, one).front());
}

std::vector<std::expected<void, StoreError>> write_batches(Store& store,
                                                           std::span<const std::span<const protocol::ReceivedTrace>> batches) {
  if (batches.empty()) return {};
  step_log_extra_keys_refill(store.connection(), store.log_extra_keys());
  if (batches.size() == 1) return *write_transaction(store, batches, true);
  // A savepoint keeps a copy of every page that its batch changes first, and a group's batches
  // change mostly the same index pages: on a store of 300,000 traces the savepoints took a quarter
  // of the writer's time. So the batches are written straight, and only when one of them fails is
  // the group written again with a savepoint for each. What the first try changed in the writer's
  // own state goes back with its transaction.
  const LogExtraKeys keys = store.log_extra_keys();
  const std::uint64_t since_pruning = store.written_since_pruning();
  if (auto outcomes = write_transaction(store, batches, true)) return std::move(*outcomes);
  store.log_extra_keys() = keys;
  store.set_written_since_pruning(since_pruning);
  return *write_transaction(store, batches, false);
}

}  // namespace qb::store
