#include "store/write/log_extra_keys.hpp"

#include <utility>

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

}  // namespace

std::expected<void, StoreError> stop_trusting_log_extra_keys(sqlite::Connection& connection) {
  return connection.execute(kDropTrust, "stop trusting log_extra_keys");
}

void refill_log_extra_keys_if_due(sqlite::Connection& connection, LogExtraKeys& state) {
  if (!state.refill) return;
  state.refill = false;
  if (!connection.execute("BEGIN IMMEDIATE", "begin filling log_extra_keys")) return;
  sqlite::RollbackGuard rollback(connection);
  if (!connection.execute(kRefillLogExtraKeys, "fill log_extra_keys")) return;
  (void)connection.execute("COMMIT", "commit log_extra_keys");
}

std::expected<void, StoreError> begin_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state) {
  state.counting = false;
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
  state.counting = *kept != 0;
  return {};
}

std::expected<void, StoreError> count_trace_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state,
                                                           std::string_view trace_id, int sign) {
  if (!state.counting) return {};
  auto statement = connection.cached(
      "SELECT json_each.key FROM (SELECT attrs FROM logs WHERE trace_id = ?1 AND (attrs LIKE '%extra.%' OR "
      "instr(attrs, '\\') > 0)) AS logs, json_each(CASE WHEN json_valid(logs.attrs) THEN logs.attrs ELSE '{}' END) "
      "WHERE json_each.key LIKE 'extra.%'",
      "count the names of a trace's log attributes");
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind(1, trace_id);
  return add_names(**statement, state, sign);
}

std::expected<void, StoreError> count_pruned_log_extra_keys(sqlite::Connection& connection, LogExtraKeys& state) {
  if (!state.counting) return {};
  auto statement = connection.cached(
      "SELECT json_each.key FROM (SELECT attrs FROM logs WHERE trace_id IN (SELECT id FROM pruned) AND (attrs LIKE "
      "'%extra.%' OR instr(attrs, '\\') > 0)) AS logs, json_each(CASE WHEN json_valid(logs.attrs) THEN logs.attrs "
      "ELSE '{}' END) WHERE json_each.key LIKE 'extra.%'",
      "count the names of pruned log attributes");
  if (!statement) return std::unexpected(std::move(statement.error()));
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
  if (!state.counting) return {};
  for (const auto& [key, change] : state.changes) {
    if (change == 0) continue;
    auto add = connection.cached(
        "INSERT INTO log_extra_keys (key, logs) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET logs = logs + "
        "excluded.logs",
        "count a log attribute name");
    if (!add) return std::unexpected(std::move(add.error()));
    (*add)->bind(1, std::string_view(key));
    (*add)->bind(2, change);
    if (auto done = (*add)->run(); !done) return done;
    auto gone = connection.cached("DELETE FROM log_extra_keys WHERE key = ?1 AND logs <= 0",
                                  "forget a log attribute name");
    if (!gone) return std::unexpected(std::move(gone.error()));
    (*gone)->bind(1, std::string_view(key));
    if (auto done = (*gone)->run(); !done) return done;
  }
  state.changes.clear();
  return {};
}

}  // namespace qb::store
