#pragma once
// Summary views of a set of stored traces: the statistics of trace_stats (summary, series over the
// traces' own time range, histogram) with the ten slowest and the ten most recent of the traces and
// the issues found in them. The console's traces summary, endpoint detail and GraphQL detail show
// them.
//
//   {"histogram": [...], "issues": [issue rows, most calls first], "recent": [TraceRows, newest
//    first], "series": [...], "slowest": [TraceRows, longest first], "summary": {...}}
//
// An issue row is every column of its `issues` row plus "calls": how many of the summarized traces
// have it. None (not an empty summary) when no trace matches; callers answer their own "not found".
//
// Each view opens its own connection and reads the traces in ranges of start times, oldest first
// (groups/detail/trace_walks.hpp), each range one short read transaction (its traces' statistics,
// the rows its lists keep, its issues), so that none runs long whatever the store's size; a
// search's time filter narrows the walk to its range. Each range sees the store as of its own
// start: rows written during a read may show in the ranges read after they were written. What a
// view keeps: the start, duration and failure of every matching trace (17 bytes each), twenty whole
// rows, and a count per issue.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/sql_value.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The summary of the traces that satisfy `condition` (SQL over `traces`, the code's own fragments)
// with `params` bound to its placeholders, in `buckets` series buckets. SQLite failures only.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> summarize_traces(
    const std::filesystem::path& store, std::string_view condition, std::vector<SqlValue> params,
    std::uint64_t buckets);

// The summary of the traces that match `search` (the traces page's language) plus "query": the
// search text exactly as given. A search that does not compile is the search kind of error, before
// the store is opened.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> search_summary(const StoreReader& reader,
                                                                                    std::string_view search,
                                                                                    std::uint64_t buckets);

// The summary of the HTTP traces of one endpoint plus "method" (upper-cased, as matched) and
// "route" (as given). The method matches in any case; the route is compared exactly with the stored
// route pattern (no wildcard, case-sensitive, a trailing slash matters). A non-empty `service`
// keeps that service's traces only. SQLite failures only.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> endpoint_detail(const StoreReader& reader,
                                                                                     std::string_view method,
                                                                                     std::string_view route,
                                                                                     std::string_view service,
                                                                                     std::uint64_t buckets);

// `condition` narrowed to one service: "({condition}) AND service = ?" with the service appended to
// `params`; an empty service leaves both as they are.
[[nodiscard]] std::string with_service(std::string_view condition, std::string_view service,
                                       std::vector<SqlValue>& params);

}  // namespace qb::store
