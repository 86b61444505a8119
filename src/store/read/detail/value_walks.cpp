#include "store/read/detail/value_walks.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "store/read/detail/trace_walks.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

namespace qb::store::detail {
namespace {

// Only attributes whose text holds "extra." (in any case, as LIKE compares) or an escape can have
// such a key: testing for those is a scan, where parsing is a parse per log. Attributes that are
// not JSON add no name (json_each would refuse them).
constexpr std::string_view kExtraKeys =
    "SELECT DISTINCT json_each.key FROM (SELECT logs.attrs FROM {} WHERE {} AND (logs.attrs LIKE '%extra.%' OR "
    "instr(logs.attrs, '\\') > 0) AND json_valid(logs.attrs)) AS logs, json_each(logs.attrs) WHERE json_each.key "
    "LIKE 'extra.%'";

// The distinct tuples of the rows of the statement that `sql_of` makes for each range of the walk
// (its parameters: the walk's, the range's, then `more`), every column a text; ends once it has
// found every tuple of `all`, when given. Nothing when a value is not text.
std::expected<std::optional<TextTuples>, StoreError> distinct_texts(
    sqlite::Connection& connection, const IndexWalk& walk, const std::function<std::string(const KeyRange&)>& sql_of,
    const std::vector<SqlValue>& more, const TextTuples* all) {
  TextTuples found;
  std::size_t found_of_all = 0;
  bool texts = true;
  auto walked = walk_until(connection, walk, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    params.insert(params.end(), more.begin(), more.end());
    auto statement = prepare_bound(connection, sql_of(range), params, "read completion values");
    if (!statement) return std::unexpected(std::move(statement.error()));
    const int width = sqlite3_column_count(statement->get());
    TextTuple tuple;
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      tuple.clear();
      for (int column = 0; column < width; ++column) {
        if (statement->column_type(column) != SQLITE_TEXT) {
          texts = false;
          return false;
        }
        tuple.emplace_back(statement->column_text(column));
      }
      if (found.insert(tuple).second && all != nullptr && all->contains(tuple)) ++found_of_all;
    }
    return all == nullptr || found_of_all < all->size();
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!texts) return std::nullopt;
  return found;
}

// Whether the store has the index and holds no trace without an id, so that a walk of traces_kind
// (keyed by id last) meets every trace.
std::expected<bool, StoreError> walkable(sqlite::Connection& connection, std::string_view index) {
  auto present = has_index(connection, index);
  if (!present || !*present) return present;
  auto without_id = has_trace_without_id(connection);
  if (!without_id) return std::unexpected(std::move(without_id.error()));
  return !*without_id;
}

}  // namespace

std::expected<std::optional<TextTuples>, StoreError> service_values(sqlite::Connection& connection,
                                                                    std::string_view service, ServiceRows rows,
                                                                    std::string_view columns, std::string_view filter,
                                                                    const TextTuples* all) {
  auto ready = walkable(connection, "traces_kind");
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  std::string_view joins;
  switch (rows) {
    case ServiceRows::kTraces: break;
    case ServiceRows::kLogs: joins = " CROSS JOIN logs INDEXED BY logs_trace ON logs.trace_id = traces.id"; break;
    case ServiceRows::kSqlCalls:
      joins = " CROSS JOIN calls INDEXED BY calls_system ON calls.system = 'sql' AND calls.trace_id = traces.id";
      break;
    case ServiceRows::kCalls: joins = " CROSS JOIN calls INDEXED BY calls_trace ON calls.trace_id = traces.id"; break;
  }
  IndexWalk walk = traces_by_kind();
  if (rows != ServiceRows::kTraces) walk.first_entries = kFirstEntriesReadingRows;  // each trace's logs or calls
  return distinct_texts(
      connection, walk,
      [&](const KeyRange& range) {
        return fmt::format("SELECT DISTINCT {} FROM {}{} WHERE {} AND traces.service = ? AND ({})", columns, walk.from,
                           joins, range.condition, filter);
      },
      {std::string(service)}, all);
}

std::expected<std::optional<TextTuples>, StoreError> trace_names(sqlite::Connection& connection, std::string_view kind,
                                                                 std::optional<std::string_view> service) {
  auto ready = walkable(connection, "traces_kind");
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  const IndexWalk walk = traces_of_kind(kind);
  std::vector<SqlValue> more;
  if (service) more.emplace_back(std::string(*service));
  return distinct_texts(
      connection, walk,
      [&](const KeyRange& range) {
        return fmt::format("SELECT DISTINCT traces.name FROM {} WHERE {} AND {}{}", walk.from, walk.where,
                           range.condition, service ? " AND traces.service = ?" : "");
      },
      more, nullptr);
}

std::expected<std::optional<TextTuples>, StoreError> task_queues(sqlite::Connection& connection,
                                                                 std::optional<std::string_view> service) {
  auto ready = walkable(connection, "traces_kind");
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return std::nullopt;
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (!*lookup) return std::nullopt;
  // The attributes are not in traces_kind: each task's are read from traces_lookup by its id.
  IndexWalk walk = traces_of_kind("task", "task");
  walk.first_entries = kFirstEntriesReadingRows;
  std::vector<SqlValue> more;
  if (service) more.emplace_back(std::string(*service));
  return distinct_texts(
      connection, walk,
      [&](const KeyRange& range) {
        return fmt::format(
            "SELECT DISTINCT qb_attr(attributes.attrs, 'task.queue') FROM {} CROSS JOIN traces AS attributes INDEXED BY "
            "traces_lookup ON attributes.id = task.id WHERE {} AND {}{} AND qb_attr(attributes.attrs, 'task.queue') IS "
            "NOT NULL",
            walk.from, walk.where, range.condition, service ? " AND task.service = ?" : "");
      },
      more, nullptr);
}

std::expected<std::optional<TextTuples>, StoreError> extra_keys_by_scan(sqlite::Connection& connection,
                                                                        std::optional<std::string_view> service,
                                                                        const TextTuples* all) {
  if (service) {
    auto ready = walkable(connection, "traces_kind");
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::nullopt;
    const IndexWalk walk = traces_by_kind();
    return distinct_texts(
        connection, walk,
        [&](const KeyRange& range) {
          return fmt::format(fmt::runtime(kExtraKeys),
                             fmt::format("{} CROSS JOIN logs INDEXED BY logs_trace ON logs.trace_id = traces.id",
                                         walk.from),
                             fmt::format("{} AND traces.service = ?", range.condition));
        },
        {std::string(*service)}, all);
  }
  // By time, whose order is nearly the order the records were stored in: each range reads a stretch
  // of the table.
  const IndexWalk walk{"logs INDEXED BY logs_time", "1", {}, {"logs.time"}};
  return distinct_texts(
      connection, walk,
      [&](const KeyRange& range) { return fmt::format(fmt::runtime(kExtraKeys), walk.from, range.condition); }, {},
      all);
}

std::expected<std::optional<TextTuples>, StoreError> kept_extra_keys(sqlite::Connection& connection) {
  auto table = query_int64(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'log_extra_keys'",
                           {}, "look for log_extra_keys");
  if (!table) return std::unexpected(std::move(table.error()));
  if (table->value_or(0) == 0) return std::nullopt;
  auto statement = prepare_bound(connection, "SELECT key FROM log_extra_keys ORDER BY key", {}, "read log_extra_keys");
  if (!statement) return std::unexpected(std::move(statement.error()));
  TextTuples keys;
  bool kept = false;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (statement->column_type(0) != SQLITE_TEXT) return std::nullopt;
    const std::string_view key = statement->column_text(0);
    if (key.empty()) {
      kept = true;  // the first row, when there
    } else {
      keys.insert({std::string(key)});
    }
  }
  if (!kept) return std::nullopt;
  return keys;
}

}  // namespace qb::store::detail
