#pragma once
// The summary view of trace_summaries.hpp over the traces a walk gives, on the caller's connection:
// for the views that find their traces once and read more of them on the same connection (the
// GraphQL detail reads their documents too).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/groups/detail/trace_walks.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// Calls its argument with the ranges of a walk in start order (trace_walks.hpp).
using SummaryWalk = std::function<std::expected<void, StoreError>(const TraceRangeRead&)>;

// The summary of the walk's traces that meet `condition` (with `params`); none when no trace does.
// SQLite failures only, with nothing partial.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> summarize_walk(
    sqlite::Connection& connection, const SummaryWalk& walk, std::string_view condition,
    const std::vector<SqlValue>& params, std::uint64_t buckets);

}  // namespace qb::store::detail
