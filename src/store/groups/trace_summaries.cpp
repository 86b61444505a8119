#include "store/groups/trace_summaries.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/unicode_case.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/row_cursor.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

constexpr std::size_t kListed = 10;

// Every member of `from` added to `into`.
void add_members(json::Object& into, json::Object from) {
  for (auto& [key, value] : from) into.set(key, std::move(value));
}

}  // namespace

std::string with_service(std::string_view condition, std::string_view service, std::vector<SqlValue>& params) {
  if (service.empty()) return std::string(condition);
  params.emplace_back(std::string(service));
  return fmt::format("({}) AND service = ?", condition);
}

std::expected<std::optional<json::Object>, StoreError> summarize_traces(const std::filesystem::path& store,
                                                                        std::string_view condition,
                                                                        std::vector<SqlValue> params,
                                                                        std::uint64_t buckets) {
  auto connection = open_reader(store);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Of every matching trace only what the statistics read is kept, and whole rows only for the
  // ten longest so far and the ten newest so far. The rows are read in place; the ten newest are
  // swapped out of the cursor in turn, so that keeping them copies nothing.
  auto cursor = RowCursor::open(
      *connection, fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start, rowid DESC", kTraceColumns, condition), params,
      kQueryRowsStep);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const CursorFacts facts_of(*cursor);
  std::vector<TraceFacts> facts;
  struct Long {
    std::int64_t duration;
    RowObject row;
  };
  std::vector<Long> slowest;  // longest first; of equal durations the older first
  std::array<RowObject, kListed> recent;  // the newest at (read - 1) % kListed, and older ones before it
  std::size_t read = 0;
  for (;;) {
    auto more = cursor->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const std::int64_t duration = facts.emplace_back(facts_of.of(*cursor)).duration;
    // A later trace of equal duration never displaces an earlier one.
    if (slowest.size() < kListed || duration > slowest.back().duration) {
      auto at = std::upper_bound(slowest.begin(), slowest.end(), duration,
                                 [](std::int64_t d, const Long& listed) { return d > listed.duration; });
      slowest.insert(at, Long{duration, cursor->row()});
      if (slowest.size() > kListed) slowest.pop_back();
    }
    cursor->swap_row(recent[read % kListed]);
    ++read;
  }
  auto issues = query_rows(*connection,
                           fmt::format("SELECT issues.*, COUNT(issue_traces.trace_id) AS calls FROM issues JOIN "
                                       "issue_traces ON issue_traces.fingerprint = issues.fingerprint WHERE "
                                       "issue_traces.trace_id IN (SELECT id FROM traces WHERE {}) GROUP BY "
                                       "issues.fingerprint ORDER BY calls DESC",
                                       condition),
                           std::move(params));
  if (!issues) return std::unexpected(std::move(issues.error()));
  if (facts.empty()) return std::optional<json::Object>();

  json::Object summary = trace_stats_of(facts, buckets, std::nullopt, std::nullopt);
  json::Array slowest_rows;
  slowest_rows.reserve(slowest.size());
  for (Long& listed : slowest) slowest_rows.emplace_back(split_list_columns(std::move(listed.row)));
  json::Array recent_rows;
  recent_rows.reserve(std::min(read, kListed));
  for (std::size_t back = 1; back <= std::min(read, kListed); ++back) {
    recent_rows.emplace_back(split_list_columns(std::move(recent[(read - back) % kListed])));
  }

  summary.set("issues", json::Array(std::make_move_iterator(issues->begin()), std::make_move_iterator(issues->end())));
  summary.set("recent", std::move(recent_rows));
  summary.set("slowest", std::move(slowest_rows));
  return std::optional<json::Object>(std::move(summary));
}

std::expected<std::optional<json::Object>, StoreError> search_summary(const StoreReader& reader,
                                                                      std::string_view search,
                                                                      std::uint64_t buckets) {
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  auto summary = summarize_traces(reader.path(), clause->sql, std::move(clause->params), buckets);
  if (!summary || !summary->has_value()) return summary;
  json::Object answer;
  answer.set("query", search);
  add_members(answer, std::move(**summary));
  return std::optional<json::Object>(std::move(answer));
}

std::expected<std::optional<json::Object>, StoreError> endpoint_detail(const StoreReader& reader,
                                                                       std::string_view method,
                                                                       std::string_view route,
                                                                       std::string_view service,
                                                                       std::uint64_t buckets) {
  std::string upper = base::to_upper(method);
  std::vector<SqlValue> params = {upper, std::string(route)};
  const std::string condition = with_service("kind = 'http' AND method = ? AND route = ?", service, params);
  auto summary = summarize_traces(reader.path(), condition, std::move(params), buckets);
  if (!summary || !summary->has_value()) return summary;
  json::Object answer;
  answer.set("method", std::move(upper));
  answer.set("route", route);
  add_members(answer, std::move(**summary));
  return std::optional<json::Object>(std::move(answer));
}

}  // namespace qb::store
