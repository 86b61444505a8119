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
  for (RowObject& row : *rows) row = split_list_columns(std::move(row));

  // Positions rather than copies: only the rows listed are copied out.
  std::vector<std::size_t> by_duration(rows->size());
  for (std::size_t i = 0; i < by_duration.size(); ++i) by_duration[i] = i;
  const std::size_t slowest_count = std::min(kListed, rows->size());
  std::stable_sort(by_duration.begin(), by_duration.end(), [&](std::size_t a, std::size_t b) {
    return integer_member((*rows)[a], "duration") > integer_member((*rows)[b], "duration");
  });
  json::Array slowest;
  slowest.reserve(slowest_count);
  for (std::size_t i = 0; i < slowest_count; ++i) slowest.emplace_back((*rows)[by_duration[i]]);
  json::Array recent;
  recent.reserve(std::min(kListed, rows->size()));
  for (auto row = rows->rbegin(); row != rows->rend() && recent.size() < kListed; ++row) recent.emplace_back(*row);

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
