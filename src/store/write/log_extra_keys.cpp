#include "store/write/log_extra_keys.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "store/read/detail/key_ranges.hpp"

namespace qb::store {
namespace {

std::expected<std::int64_t, StoreError> integer_of(sqlite::Connection& connection, std::string_view sql,
                                                   std::string_view step) {
  auto statement = connection.cached(sql, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? (*statement)->column_int64(0) : 0;
}

constexpr std::string_view kDropTrust = "DELETE FROM log_extra_keys WHERE key = ''";

// The names a count under way has found, of the records up to its last rowid (see the header). A
// temporary table of the writer's connection, so that a batch's changes to it roll back with the
// batch.
constexpr std::string_view kCreateRefill =
    "CREATE TEMP TABLE IF NOT EXISTS log_extra_keys_refill (key TEXT PRIMARY KEY, logs INTEGER NOT NULL) WITHOUT "
    "ROWID; DELETE FROM temp.log_extra_keys_refill";

// The names of the records of one trace, or of the pruned ones, at or below a rowid (?2, or ?1 for
// the pruned): every record's while the table is kept, only those a count under way has passed
// while it is counted again.
constexpr std::string_view kTraceNames =
    "SELECT json_each.key FROM (SELECT attrs FROM logs WHERE trace_id = ?1 AND id <= ?2 AND (attrs LIKE '%extra.%' "
    "OR instr(attrs, '\\') > 0)) AS logs, json_each(CASE WHEN json_valid(logs.attrs) THEN logs.attrs ELSE '{}' END) "
    "WHERE json_each.key LIKE 'extra.%'";
constexpr std::string_view kPrunedNames =
    "SELECT json_each.key FROM (SELECT attrs FROM logs WHERE trace_id IN (SELECT id FROM pruned) AND id <= ?1 AND "
    "(attrs LIKE '%extra.%' OR instr(attrs, '\\') > 0)) AS logs, json_each(CASE WHEN json_valid(logs.attrs) THEN "
    "logs.attrs ELSE '{}' END) WHERE json_each.key LIKE 'extra.%'";
constexpr std::string_view kRangeNames =
    "SELECT json_each.key FROM (SELECT attrs FROM logs WHERE id >= ?1 AND id <= ?2 AND (attrs LIKE '%extra.%' OR "
    "instr(attrs, '\\') > 0)) AS logs, json_each(CASE WHEN json_valid(logs.attrs) THEN logs.attrs ELSE '{}' END) "
    "WHERE json_each.key LIKE 'extra.%'";

// The rowid up to which the batches' counts go: every record's while the table is kept.
std::int64_t counted_rowids(const LogExtraKeys& state) {
  return state.folding ? state.counted_up_to : std::numeric_limits<std::int64_t>::max();
}

// Adds each name the statement gives (only a text that holds "extra." or an escape can have one,
// and json_each refuses a text that is not JSON: the refill's tests, record by record) `sign`
// times to the batch's changes.
std::expected<void, StoreError> add_names(sqlite::Statement& statement, LogExtraKeys& state, int sign) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    const std::string_view key = statement.column_text(0);
    auto at = state.changes.find(key);
    if (at == state.changes.end()) at = state.changes.emplace(std::string(key), 0).first;
    at->second += sign;
  }
}

// Adds the changes counted to the table or to the count under way, and forgets them.
std::expected<void, StoreError> apply_changes(sqlite::Connection& connection, LogExtraKeys& state, bool to_refill) {
  const std::string_view add_sql =
      to_refill ? "INSERT INTO temp.log_extra_keys_refill (key, logs) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
                  "logs = logs + excluded.logs"
                : "INSERT INTO log_extra_keys (key, logs) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
                  "logs = logs + excluded.logs";
  const std::string_view gone_sql = to_refill ? "DELETE FROM temp.log_extra_keys_refill WHERE key = ?1 AND logs <= 0"
                                              : "DELETE FROM log_extra_keys WHERE key = ?1 AND logs <= 0";
  for (const auto& [key, change] : state.changes) {
    if (change == 0) continue;
    auto add = connection.cached(add_sql, "count a log attribute name");
    if (!add) return std::unexpected(std::move(add.error()));
    (*add)->bind(1, std::string_view(key));
    (*add)->bind(2, change);
    if (auto done = (*add)->run(); !done) return done;
    auto gone = connection.cached(gone_sql, "forget a log attribute name");
    if (!gone) return std::unexpected(std::move(gone.error()));
    (*gone)->bind(1, std::string_view(key));
    if (auto done = (*gone)->run(); !done) return done;
  }
  state.changes.clear();
  return {};
}

// The count's last range is read: the names it found become the table, with the row ''. In the
// transaction that then keeps the table.
std::expected<void, StoreError> adopt_refill(sqlite::Connection& connection) {
  return connection.execute(
      "DELETE FROM log_extra_keys; INSERT INTO log_extra_keys (key, logs) SELECT key, logs FROM "
      "temp.log_extra_keys_refill WHERE logs > 0; INSERT INTO log_extra_keys (key, logs) VALUES ('', 0)",
      "adopt the names counted again");
}

// One range of the count: the names of the records from the first rowid above the last counted,
// as many rowids on as the pacing last chose. Returns whether records are left above it.
std::expected<bool, StoreError> count_range(sqlite::Connection& connection, LogExtraKeys& state) {
  using Clock = std::chrono::steady_clock;
  const detail::RangePacing pacing = detail::range_pacing();
  auto first = connection.cached("SELECT min(id) FROM logs WHERE id > ?1", "find the next log records to count");
  if (!first) return std::unexpected(std::move(first.error()));
  (*first)->bind(1, state.counted_up_to);
  auto found = (*first)->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*first)->column_type(0) == SQLITE_NULL) return false;
  const std::int64_t low = (*first)->column_int64(0);
  (*first)->reset();
  if (state.range_rowids == 0) state.range_rowids = pacing.first_entries;
  const std::int64_t rowids = std::clamp(state.range_rowids, pacing.least_entries, pacing.most_entries);
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const std::int64_t high = low > kLast - rowids ? kLast : low + rowids - 1;

  const auto began = Clock::now();
  state.changes.clear();
  auto names = connection.cached(kRangeNames, "count the names of a range of log records");
  if (!names) return std::unexpected(std::move(names.error()));
  (*names)->bind(1, low);
  (*names)->bind(2, high);
  if (auto done = add_names(**names, state, +1); !done) return std::unexpected(std::move(done.error()));
  // Towards the target, at most four times larger or half as large, as the key ranges are paced.
  const auto took =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count(), 1);
  const double scale = std::clamp(static_cast<double>(pacing.target.count()) / static_cast<double>(took), 0.5, 4.0);
  state.range_rowids = static_cast<std::int64_t>(static_cast<double>(rowids) * scale);

  // The names and the new last rowid together: a failure leaves the count as it was.
  if (auto done = connection.execute("BEGIN", "begin counting a range of log records"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  sqlite::RollbackGuard rollback(connection);
  if (auto done = apply_changes(connection, state, true); !done) return std::unexpected(std::move(done.error()));
  if (auto done = connection.execute("COMMIT", "commit a range of log records"); !done) {
    return std::unexpected(std::move(done.error()));
  }
  state.counted_up_to = high;
  return high != kLast;
}

}  // namespace

std::expected<void, StoreError> begin_log_extra_keys_refill(sqlite::Connection& connection, LogExtraKeys& state) {
  if (auto done = connection.execute(kCreateRefill, "begin counting log_extra_keys again"); !done) return done;
  state.refilling = true;
  state.counted_up_to = 0;
  state.range_rowids = 0;
  return {};
}

void step_log_extra_keys_refill(sqlite::Connection& connection, LogExtraKeys& state) {
  if (!log_extra_keys_refill_due(state)) return;
  auto left = count_range(connection, state);
  if (left && *left) return;
  if (left) {
    // Every record counted: the names become the table in a transaction that checks, as every
    // transaction of batches does, that no other connection wrote meanwhile.
    if (connection.execute("BEGIN IMMEDIATE", "begin adopting log_extra_keys")) {
      sqlite::RollbackGuard rollback(connection);
      if (begin_log_extra_keys(connection, state) && connection.execute("COMMIT", "commit log_extra_keys")) return;
    }
  }
  state.refilling = false;
}

std::expected<void, StoreError> stop_trusting_log_extra_keys(sqlite::Connection& connection) {
  return connection.execute(kDropTrust, "stop trusting log_extra_keys");
}

std::expected<void, StoreError> begin_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state) {
  state.counting = false;
  state.folding = false;
  state.changes.clear();
  if (!state.keeps) {
    auto table = integer_of(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'log_extra_keys'",
                            "look for log_extra_keys");
    if (!table) return std::unexpected(std::move(table.error()));
    if (*table == 0) return {};
    return connection.execute(kDropTrust, "stop trusting log_extra_keys");
  }
  auto version = integer_of(connection, "PRAGMA data_version", "read the data version");
  if (!version) return std::unexpected(std::move(version.error()));
  const bool changed = state.seen >= 0 && *version != state.seen;
  state.seen = *version;
  if (changed) {
    // The count's ranges may have seen some of the other connection's records and not others.
    state.refilling = false;
    auto logs = integer_of(connection, "SELECT EXISTS (SELECT 1 FROM logs)", "look for logs");
    if (!logs) return std::unexpected(std::move(logs.error()));
    // With no log left (the console's clearing, which empties the table too) the table is exact.
    auto done = *logs == 0 ? connection.execute(
                                 "DELETE FROM log_extra_keys; INSERT INTO log_extra_keys (key, logs) VALUES ('', 0)",
                                 "keep the emptied log_extra_keys")
                           : connection.execute(kDropTrust, "stop trusting log_extra_keys");
    if (!done) return done;
  }
  auto kept = integer_of(connection, "SELECT count(*) FROM log_extra_keys WHERE key = ''", "look at log_extra_keys");
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept != 0) {
    // A count adopted by a transaction that committed: it is done with.
    if (state.refilling) {
      state.refilling = false;
      if (auto done = connection.execute("DELETE FROM temp.log_extra_keys_refill", "end counting log_extra_keys again");
          !done) {
        return done;
      }
    }
    state.counting = true;
    return {};
  }
  if (!state.refilling) return {};
  auto last = integer_of(connection, "SELECT coalesce(max(id), 0) FROM logs", "find the last log record");
  if (!last) return std::unexpected(std::move(last.error()));
  if (state.counted_up_to >= *last) {
    // Kept as refilling until a later transaction finds the row '': should this one roll back, the
    // count, rolled back with it, is adopted again.
    if (auto done = adopt_refill(connection); !done) return done;
    state.counting = true;
  } else {
    state.folding = true;
  }
  return {};
}

std::expected<void, StoreError> count_trace_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state,
                                                           std::string_view trace_id, int sign) {
  if (!state.counting && !state.folding) return {};
  auto statement = connection.cached(kTraceNames, "count the names of a trace's log attributes");
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind(1, trace_id);
  (*statement)->bind(2, counted_rowids(state));
  return add_names(**statement, state, sign);
}

std::expected<void, StoreError> count_pruned_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state) {
  if (!state.counting && !state.folding) return {};
  auto statement = connection.cached(kPrunedNames, "count the names of pruned log attributes");
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind(1, counted_rowids(state));
  return add_names(**statement, state, -1);
}

bool may_hold_log_extra_keys(const protocol::Trace& trace) {
  constexpr std::string_view kPrefix = "extra.";
  for (const protocol::Log& log : trace.logs) {
    for (const auto& [name, value] : log.attrs) {
      if (name.size() < kPrefix.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < kPrefix.size() && same; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        same = (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) == static_cast<unsigned char>(kPrefix[i]);
      }
      if (same) return true;
    }
  }
  return false;
}

std::expected<void, StoreError> end_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state) {
  if (!state.counting && !state.folding) return {};
  return apply_changes(connection, state, state.folding);
}

}  // namespace qb::store
