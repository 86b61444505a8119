#pragma once
// The services map's apps, counted in C++ from a walk of the traces cut into key ranges
// (read/detail/key_ranges.hpp): the rows of the plain statement
//
//   SELECT service, qb_attr(attrs, 'service.role') AS role, COUNT(*) AS traces,
//          SUM(status = 'error') AS errors, SUM(duration) AS total, MAX(start) AS last_seen,
//          MAX(qb_attr(attrs, 'telemetry.sdk.language')) AS language,
//          MAX(qb_attr(attrs, 'process.runtime.version')) AS version,
//          MAX(qb_attr(attrs, 'quillbrook.framework')) AS framework
//   FROM traces WHERE {clause} GROUP BY service, role ORDER BY service, role
//
// A search with a time range of few traces walks those through traces_start and reads their rows;
// any other walks every entry of traces_lookup, which holds every column the statement reads: in
// pages of rows (read/detail/page_walks.hpp) when the search keeps every trace, else in key ranges.
// Each page or range is a statement of its own and sees the store as of its own start: traces
// written meanwhile may show in those still to come. Nothing (the caller runs the statement) when an attribute
// is a number or a container, a count is out of reach, a trace has no id, or the store lacks those
// indexes.

#include <expected>
#include <optional>
#include <vector>

#include "store/read/detail/trace_walks.hpp"
#include "store/read/query_rows.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// `time_range` is the one the search asks for (it narrows the walk; the clause still filters).
[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_app_groups(
    sqlite::Connection& connection, const Clause& clause, const detail::TimeRange& time_range);

}  // namespace qb::store
