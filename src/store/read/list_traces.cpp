#include "store/read/list_traces.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {

std::expected<CursorPage, StoreError> list_traces(const StoreReader& reader, std::string_view search,
                                                  std::int64_t limit, std::optional<std::int64_t> before) {
  // The search compiles before the store opens: a bad search text is the user's to fix, and they
  // hear about it even when the store is unreachable.
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return query_page(*connection,
                    fmt::format("SELECT {} FROM traces WHERE {{}} ORDER BY start DESC LIMIT ?", kTraceColumns),
                    std::move(*clause), "start", "start", limit, before, split_list_columns);
}

std::expected<std::vector<TraceRow>, StoreError> trace_rows(const StoreReader& reader, std::span<const std::string> ids,
                                                            std::int64_t limit) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return trace_rows(*connection, ids, limit);
}

std::expected<std::vector<TraceRow>, StoreError> trace_rows(sqlite::Connection& connection,
                                                            std::span<const std::string> ids, std::int64_t limit) {
  std::vector<SqlValue> params = text_params(ids);
  const std::string condition = ids.empty() ? "1 = 1" : "id IN (" + placeholders(ids.size()) + ")";
  params.emplace_back(limit);
  return query_trace_rows(
      connection, fmt::format("SELECT {} FROM traces WHERE {} ORDER BY start DESC LIMIT ?", kTraceColumns, condition),
      std::move(params));
}

std::vector<SqlValue> text_params(std::span<const std::string> texts) {
  std::vector<SqlValue> params;
  params.reserve(texts.size());
  for (const std::string& text : texts) params.emplace_back(text);
  return params;
}

}  // namespace qb::store
