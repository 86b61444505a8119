#include "store/groups/trace_summaries.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/unicode_case.hpp"
#include "store/read/query_rows.hpp"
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
  auto rows = query_rows(*connection, fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start", kTraceColumns, condition),
                         params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto issues = query_rows(*connection,
                           fmt::format("SELECT issues.*, COUNT(issue_traces.trace_id) AS calls FROM issues JOIN "
                                       "issue_traces ON issue_traces.fingerprint = issues.fingerprint WHERE "
                                       "issue_traces.trace_id IN (SELECT id FROM traces WHERE {}) GROUP BY "
                                       "issues.fingerprint ORDER BY calls DESC",
                                       condition),
                           std::move(params));
  if (!issues) return std::unexpected(std::move(issues.error()));
  if (rows->empty()) return std::optional<json::Object>();

  json::Object summary = trace_stats(*rows, buckets, std::nullopt, std::nullopt);

  // The ten longest, ties the older first: a partial sort of (duration, position) pairs gives the
  // order of a stable sort by duration without sorting, or looking up, every row again.
  std::vector<std::pair<std::int64_t, std::size_t>> by_duration;
  by_duration.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) by_duration.emplace_back(integer_member((*rows)[i], "duration"), i);
  const auto listed_slowest = by_duration.begin() + static_cast<std::ptrdiff_t>(std::min(kListed, rows->size()));
  std::partial_sort(by_duration.begin(), listed_slowest, by_duration.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Only the rows listed become TraceRows.
  auto trace_row = [&](std::size_t i) { return json::Value(split_list_columns((*rows)[i])); };
  json::Array slowest;
  slowest.reserve(kListed);
  for (auto it = by_duration.begin(); it != listed_slowest; ++it) slowest.push_back(trace_row(it->second));
  json::Array recent;
  recent.reserve(kListed);
  for (std::size_t i = rows->size(); i > 0 && recent.size() < kListed; --i) recent.push_back(trace_row(i - 1));

  summary.set("issues", json::Array(std::make_move_iterator(issues->begin()), std::make_move_iterator(issues->end())));
  summary.set("recent", std::move(recent));
  summary.set("slowest", std::move(slowest));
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
