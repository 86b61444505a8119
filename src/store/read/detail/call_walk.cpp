#include "store/read/detail/call_walk.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store::detail {
namespace {

// The system of a search that begins with one (the console's calls pages, "system:sql ..."), none
// for any other.
std::optional<std::string> one_system(const Clause& clause) {
  if (!clause.sql.starts_with("(system = ?)") || clause.params.empty()) return std::nullopt;
  const auto* system = std::get_if<std::string>(&clause.params.front());
  return system != nullptr ? std::optional<std::string>(*system) : std::nullopt;
}

// Whether SQLite reads the calls of "SELECT columns FROM from WHERE condition" from the index alone,
// never from the table.
std::expected<bool, StoreError> index_alone(sqlite::Connection& connection, std::string_view columns,
                                            std::string_view from, std::string_view condition) {
  auto plan = connection.prepare(fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM {} WHERE {}", columns, from, condition),
                                 "plan a walk of calls");
  if (!plan) return std::unexpected(std::move(plan.error()));
  bool alone = true;
  for (;;) {
    auto row = plan->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return alone;
    // The fourth column describes each step; a subquery's steps (of other tables) do not count.
    const std::string_view detail = plan->column_text(3);
    if (detail.starts_with("SCAN calls") || detail.starts_with("SEARCH calls")) {
      alone = alone && detail.find("USING COVERING INDEX") != std::string_view::npos;
    }
  }
}

// The distinct keys of the calls, a seek each, in ascending order; none when there are more than
// kMostSeekKeys or a key is no text.
std::expected<std::optional<std::vector<SqlValue>>, StoreError> seek_keys(sqlite::Connection& connection) {
  std::vector<SqlValue> keys;
  for (;;) {
    auto next = prepare_bound(connection,
                              keys.empty() ? "SELECT key FROM calls INDEXED BY calls_group ORDER BY key LIMIT 1"
                                           : "SELECT key FROM calls INDEXED BY calls_group WHERE key > ? ORDER BY key "
                                             "LIMIT 1",
                              keys.empty() ? std::vector<SqlValue>() : std::vector<SqlValue>{keys.back()}, "seek keys");
    if (!next) return std::unexpected(std::move(next.error()));
    auto row = next->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::vector<SqlValue>>(std::move(keys));
    if (next->column_type(0) != SQLITE_TEXT || keys.size() == kMostSeekKeys) return std::nullopt;
    keys.emplace_back(std::string(next->column_text(0)));
  }
}

// A walk of the calls of a time window through calls_start, when the store has that index and the
// window holds at most kMostWindowCalls calls.
std::expected<std::optional<CallWalk>, StoreError> time_walk(sqlite::Connection& connection, const CallSearch& search) {
  if (!search.since && !search.until) return std::nullopt;
  auto indexed = has_index(connection, "calls_start");
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (!*indexed) return std::nullopt;
  const std::string where = search.since && search.until ? "start >= ? AND start < ?"
                            : search.since                 ? "start >= ?"
                                                           : "start < ?";
  std::vector<SqlValue> params;
  if (search.since) params.emplace_back(*search.since);
  if (search.until) params.emplace_back(*search.until);
  std::vector<SqlValue> probe = params;
  probe.emplace_back(kMostWindowCalls);
  auto past = query_int64(
      connection,
      fmt::format("SELECT count(*) FROM (SELECT 1 FROM calls INDEXED BY calls_start WHERE {} LIMIT 1 OFFSET ?)", where),
      std::move(probe), "measure a time window of calls");
  if (!past) return std::unexpected(std::move(past.error()));
  if (past->value_or(0) > 0) return std::nullopt;
  constexpr std::string_view kFrom = "calls INDEXED BY calls_start";
  return CallWalk{{std::string(kFrom), where, params, {"start"}}, std::string(kFrom), where, params, "start",
                  CallOrder::kTime};
}

}  // namespace

std::expected<CallSearch, StoreError> compile_call_search(std::string_view search) {
  // The window's bounds never cut closer than the search's own: since: counts back from a clock
  // read before the search's, until: from one read after.
  const std::int64_t before = now_micros();
  auto clause = build_where(search, kCallsSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const std::int64_t after = now_micros();
  return CallSearch{std::move(*clause), time_bound(search, before, "since"), time_bound(search, after, "until")};
}

IndexWalk trace_ranges() {
  // The table's primary key index, the thinnest there is of trace ids.
  return IndexWalk{"(SELECT id AS trace_id FROM traces INDEXED BY sqlite_autoindex_traces_1)", "1", {}, {"trace_id"}};
}

std::expected<CallWalk, StoreError> choose_call_walk(sqlite::Connection& connection, const CallSearch& search,
                                                     std::string_view columns) {
  auto windowed = time_walk(connection, search);
  if (!windowed) return std::unexpected(std::move(windowed.error()));
  if (*windowed) return std::move(**windowed);

  constexpr std::string_view kBySystem = "calls INDEXED BY calls_system";
  constexpr std::string_view kByGroup = "calls INDEXED BY calls_group";
  constexpr std::string_view kByTrace = "calls INDEXED BY calls_trace";
  const std::string condition = fmt::format("({})", search.clause.sql);
  const std::optional<std::string> system = one_system(search.clause);
  const auto by_system = [&] {
    return CallWalk{trace_ranges(), std::string(kBySystem), "system = ?", {*system}, "trace_id", CallOrder::kTraces};
  };
  if (system) {
    auto alone = index_alone(connection, columns, kBySystem, condition);
    if (!alone) return std::unexpected(std::move(alone.error()));
    if (*alone) return by_system();
  }
  auto grouped = index_alone(connection, columns, kByGroup, condition);
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  if (*grouped) {
    auto keys = seek_keys(connection);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (*keys && !(*keys)->empty()) {
      std::string where = fmt::format("key IN ({})", placeholders((*keys)->size()));
      return CallWalk{trace_ranges(), std::string(kByGroup), std::move(where), std::move(**keys), "key, trace_id",
                      CallOrder::kKeyTraces};
    }
  }
  // Walks that read the table beside the index start with fewer traces: some twenty calls each, a
  // row read for every one, which from a cold disk took 0.4 s for the usual first range.
  CallWalk with_table = system ? by_system()
                               : CallWalk{trace_ranges(), std::string(kByTrace), "1", {}, "trace_id", CallOrder::kTraces};
  with_table.ranges.first_entries = kFirstEntriesReadingRows;
  return with_table;
}

std::expected<void, StoreError> walk_calls(sqlite::Connection& connection, const CallWalk& walk, const Clause& clause,
                                           const Clause& extra, std::string_view columns,
                                           const RangeRows& each_range) {
  return for_each_range_while(connection, walk.ranges, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    params.insert(params.end(), clause.params.begin(), clause.params.end());
    params.insert(params.end(), extra.params.begin(), extra.params.end());
    auto statement = prepare_bound(connection,
                                   fmt::format("SELECT {} FROM {} WHERE ({}) AND {} AND ({}){} ORDER BY {}", columns,
                                               walk.from, walk.where, range.condition, clause.sql,
                                               extra.sql.empty() ? "" : fmt::format(" AND ({})", extra.sql),
                                               walk.order_by),
                                   params, "read a range of calls");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return each_range(*statement);
  });
}

}  // namespace qb::store::detail
