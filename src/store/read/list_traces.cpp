#include "store/read/list_traces.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

// Ids bound in one statement of trace_rows: well below SQLite's limit on bound parameters, and few
// enough lookups (some 20 µs each in a store of 300,000 traces) for a short statement.
constexpr std::size_t kIdsPerStatement = 2'000;

std::int64_t start_of(const TraceRow& row) {
  const json::Value* start = row.find("start");
  return start != nullptr ? start->as_int64().value_or(0) : 0;
}

// Traces of one start in the order they were stored, as traces_start lists them, whichever index
// the search makes SQLite use. traces_kind holds every list column and most searched ones: a walk
// that few traces match reads a tenth of what the rows beside traces_start take.
const PagedList& traces_list() {
  static const PagedList list{
      fmt::format("SELECT {} FROM {{0}} WHERE {{1}} ORDER BY start DESC, rowid LIMIT ?", kTraceColumns),
      "traces", "traces_start", "start", "start", split_list_columns, "traces_kind", "kind"};
  return list;
}

}  // namespace

std::expected<CursorPage, StoreError> list_traces(const StoreReader& reader, std::string_view search,
                                                  std::int64_t limit, std::optional<std::int64_t> before) {
  // The search compiles before the store opens: a bad search text is the user's to fix, and they
  // hear about it even when the store is unreachable.
  const std::int64_t now_before = now_micros();
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const PageTimes times = page_times(search, now_before, now_micros());
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return query_page(*connection, traces_list(), std::move(*clause), limit, before, times);
}

std::expected<CursorPage, StoreError> list_traces_after(const StoreReader& reader, std::string_view search,
                                                        std::int64_t limit, std::int64_t after) {
  const std::int64_t now_before = now_micros();
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  PageTimes times = page_times(search, now_before, now_micros());
  if (after == std::numeric_limits<std::int64_t>::max()) return CursorPage{};  // no start is later
  times.since = std::max(times.since.value_or(after + 1), after + 1);
  clause->sql += " AND start > ?";
  clause->params.emplace_back(after);
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return query_page(*connection, traces_list(), std::move(*clause), limit, std::nullopt, times);
}

std::expected<std::vector<TraceRow>, StoreError> trace_rows(const StoreReader& reader, std::span<const std::string> ids,
                                                            std::int64_t limit) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return trace_rows(*connection, ids, limit);
}

std::expected<std::vector<TraceRow>, StoreError> trace_rows(sqlite::Connection& connection,
                                                            std::span<const std::string> ids, std::int64_t limit) {
  if (ids.empty()) {
    return query_trace_rows(connection, fmt::format("SELECT {} FROM traces ORDER BY start DESC LIMIT ?", kTraceColumns),
                            {SqlValue(limit)});
  }
  // Each id is one bound parameter, compared byte for byte; SQLite takes at most 32,766 of them
  // in a statement and the console puts no bound on the number of ids, so they go in chunks, each
  // a statement of a few thousand lookups. Ids are made distinct and sorted first, so no trace comes
  // twice and each chunk's ids follow the ids of the chunk before: traces of one start come by id
  // within a chunk and, kept before the next chunk's in the merge, across chunks too. The newest
  // `limit` of all are among the newest `limit` of each chunk, so no more than those are ever kept.
  std::vector<std::string_view> distinct(ids.begin(), ids.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  const auto newer = [](const TraceRow& a, const TraceRow& b) { return start_of(a) > start_of(b); };
  std::vector<TraceRow> kept;
  for (std::size_t at = 0; at < distinct.size(); at += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, distinct.size() - at);
    std::vector<SqlValue> params;
    params.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) params.emplace_back(std::string(distinct[at + i]));
    params.emplace_back(limit);
    auto rows = query_trace_rows(connection,
                                 fmt::format("SELECT {} FROM traces WHERE id IN ({}) ORDER BY start DESC, id LIMIT ?",
                                             kTraceColumns, placeholders(count)),
                                 std::move(params));
    if (!rows) return rows;
    if (kept.empty()) {
      kept = std::move(*rows);
      continue;
    }
    std::vector<TraceRow> merged;
    merged.reserve(kept.size() + rows->size());
    std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
               std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()),
               std::back_inserter(merged), newer);
    // A negative limit is SQLite's "no limit": every row is kept.
    if (limit >= 0 && merged.size() > static_cast<std::uint64_t>(limit)) merged.resize(limit);
    kept = std::move(merged);
  }
  return kept;
}

std::vector<SqlValue> text_params(std::span<const std::string> texts) {
  std::vector<SqlValue> params;
  params.reserve(texts.size());
  for (const std::string& text : texts) params.emplace_back(text);
  return params;
}

}  // namespace qb::store
