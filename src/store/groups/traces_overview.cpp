#include "store/groups/traces_overview.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "store/groups/detail/trace_walks.hpp"
#include "store/groups/group_keys.hpp"
#include "store/groups/overview_rows.hpp"
#include "store/groups/page_group.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/row_cursor.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

constexpr std::size_t kListed = 6;

std::int64_t integer_of(const json::Object& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

// A stable sort by the integer `key`, largest first, cut to kListed.
json::Array top_by(std::vector<json::Object> rows, std::string_view key) {
  std::stable_sort(rows.begin(), rows.end(),
                   [key](const json::Object& a, const json::Object& b) { return integer_of(a, key) > integer_of(b, key); });
  if (rows.size() > kListed) rows.resize(kListed);
  return json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace

std::vector<json::Object> keep_failing(std::vector<json::Object> rows) {
  std::erase_if(rows, [](const json::Object& row) { return integer_of(row, "errors") == 0; });
  return rows;
}

std::expected<json::Object, StoreError> traces_overview(const StoreReader& reader, std::string_view search,
                                                        std::uint64_t buckets, std::string_view group,
                                                        std::int64_t now) {
  const std::int64_t before = std::min(now, now_micros());
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const std::optional<std::int64_t> since = time_bound(search, now, "since");
  const std::optional<std::int64_t> until = time_bound(search, now, "until");
  const detail::StartBounds bounds = detail::search_start_bounds(search, before, std::max(now, now_micros()));

  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Rows are grouped as they are read in place, and only what the statistics need of each is kept:
  // a row object of every trace would be a kilobyte or more each, and building one per row cost more
  // than reading the rows.
  GroupIndex group_index(overview_group_key(group));
  std::vector<OverviewGroup> groups;
  GroupIndex kind_index(overview_kind_key);
  std::vector<OverviewStats> kinds;
  TraceStatsBuilder stats;
  // Oldest first: the ranges in start order, and in each, traces of one start in the order
  // traces_start walked backwards gives them, since a group's place among equals is that of its
  // first trace. Only the columns that the groups' keys and rows and the statistics read.
  auto read_range = [&](const detail::TraceRange& range) -> std::expected<void, StoreError> {
    std::vector<SqlValue> params = range.params;
    params.insert(params.end(), clause->params.begin(), clause->params.end());
    auto cursor = RowCursor::open(*connection,
                                  fmt::format("SELECT kind, name, method, route, view, {} FROM {} WHERE {} AND ({}) "
                                              "ORDER BY start, rowid DESC",
                                              kTraceStatsColumns, range.from, range.condition, clause->sql),
                                  params, kQueryRowsStep);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    const CursorFacts facts_of(*cursor);
    for (;;) {
      auto more = cursor->next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      const RowObject& row = cursor->row();
      const TraceFacts fact = facts_of.of(*cursor);
      stats.add(fact);
      const std::size_t at = group_index.position_of(row);
      if (at == groups.size()) groups.emplace_back(row);
      groups[at].add(fact.duration, fact.error);
      const std::size_t kind = kind_index.position_of(row);
      if (kind == kinds.size()) kinds.emplace_back();
      kinds[kind].add(fact.duration, fact.error);
    }
  };
  auto searched = detail::searched_kinds(*connection, search, kTracesSearch);
  if (!searched) return std::unexpected(std::move(searched.error()));
  if (auto done = detail::for_each_ordered_range(*connection, bounds, *searched, clause->sql, clause->params, read_range);
      !done) {
    return std::unexpected(std::move(done.error()));
  }

  json::Object overview = std::move(stats).finish(buckets, since, until.value_or(now));
  std::vector<json::Object> group_rows_built;
  group_rows_built.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) group_rows_built.push_back(groups[i].finish(group_index.keys()[i]));
  // Kinds in byte order of their text; the texts are distinct.
  const std::vector<std::string>& kind_keys = kind_index.keys();
  std::vector<std::size_t> kind_order(kinds.size());
  for (std::size_t i = 0; i < kind_order.size(); ++i) kind_order[i] = i;
  std::sort(kind_order.begin(), kind_order.end(),
            [&kind_keys](std::size_t a, std::size_t b) { return kind_keys[a] < kind_keys[b]; });
  json::Array kind_rows;
  kind_rows.reserve(kinds.size());
  for (std::size_t i : kind_order) kind_rows.emplace_back(overview_kind_row(kind_keys[i], std::move(kinds[i])));

  overview.set("failing", top_by(keep_failing(group_rows_built), "errors"));
  overview.set("kinds", std::move(kind_rows));
  overview.set("slow_threshold", kSlowThreshold);
  overview.set("slowest", top_by(std::move(group_rows_built), "p95"));
  return overview;
}

}  // namespace qb::store
