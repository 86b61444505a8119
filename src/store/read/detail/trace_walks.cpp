/*
 * Builds the descriptions of index walks, as SQL fragments with their bound parameters and key
 * columns, and runs the small statements that help choose between walks. The builders touch no
 * database: they return an IndexWalk, which walk_until hands to for_each_range and
 * walk_longer_than turns into a probe. Throughout, the parameters must stand in the order of the
 * question marks in the SQL text.
 */
#include "store/read/detail/trace_walks.hpp"

#include <fmt/format.h>

#include <utility>

#include "store/read/query_rows.hpp"
#include "store/search/search_time.hpp"

namespace qb::store::detail {

IndexWalk traces_by_kind(std::string_view as) {
  return {fmt::format("traces AS {} INDEXED BY traces_kind", as), "1", {},
          {fmt::format("{}.kind", as), fmt::format("{}.start", as), fmt::format("{}.id", as)}};
}

IndexWalk traces_of_kind(std::string_view kind, std::string_view as) {
  // Fixing kind, the index's leading column, leaves its entries ordered by start and id, so those
  // two suffice as the key.
  return {fmt::format("traces AS {} INDEXED BY traces_kind", as), fmt::format("{}.kind = ?", as),
          {std::string(kind)}, {fmt::format("{}.start", as), fmt::format("{}.id", as)}};
}

IndexWalk traces_by_id() { return {"traces INDEXED BY sqlite_autoindex_traces_1", "1", {}, {"id"}}; }

std::string TimeRange::condition(std::string_view column, std::vector<SqlValue>& params) const {
  std::string sql;
  if (since) {
    sql = fmt::format("{} >= ?", column);
    params.emplace_back(*since);
  }
  // With both ends set this appends " AND start < ?" after the since part; with until alone there
  // is no leading AND.
  if (until) {
    sql += fmt::format("{}{} < ?", sql.empty() ? "" : " AND ", column);
    params.emplace_back(*until);
  }
  // An open range gives "1", which is true for each row, so callers can put the result after WHERE
  // unchecked.
  return sql.empty() ? "1" : sql;
}

TimeRange search_time_range(std::string_view search, std::int64_t before, std::int64_t after) {
  return {time_bound(search, before, "since"), time_bound(search, after, "until")};
}

IndexWalk rows_started(std::string_view table, std::string_view index, const TimeRange& range, std::string_view as) {
  const std::string start = as.empty() ? std::string("start") : fmt::format("{}.start", as);
  IndexWalk walk{as.empty() ? fmt::format("{} INDEXED BY {}", table, index)
                            : fmt::format("{} AS {} INDEXED BY {}", table, as, index),
                 {}, {}, {start}};
  walk.where = range.condition(start, walk.params);
  return walk;
}

std::int64_t most_entries_by_time(int ranges) { return range_pacing().first_entries * ranges; }

std::expected<void, StoreError> walk_until(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<bool, StoreError>(const KeyRange&)>& each) {
  bool ended = false;
  auto walked = for_each_range(connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
    auto go_on = each(range);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (*go_on) return {};
    ended = true;
    return std::unexpected(StoreError{});  // only ends the walk: not handed on
  });
  // The flag is set only when `each` gave false, so an error that `each` returned still reaches
  // the caller.
  if (!walked && ended) return {};
  return walked;
}

std::expected<bool, StoreError> walk_longer_than(sqlite::Connection& connection, const IndexWalk& walk,
                                                 std::int64_t entries) {
  std::vector<SqlValue> params = walk.params;
  // Bound last, since OFFSET's question mark follows those of the walk's condition. With entries =
  // 3, three matching rows are all skipped and step() finds none (false); a fourth gives true.
  params.emplace_back(entries);
  auto statement = prepare_bound(connection, fmt::format("SELECT 1 FROM {} WHERE ({}) LIMIT 1 OFFSET ?", walk.from, walk.where),
                                 params, "measure a walk");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->step();
}

std::expected<bool, StoreError> has_trace_without_id(sqlite::Connection& connection) {
  auto statement = prepare_bound(connection, "SELECT 1 FROM traces WHERE id IS NULL LIMIT 1", {}, "look for a trace without id");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->step();
}

}  // namespace qb::store::detail
