#pragma once
// The services map's links, the calls between applications, counted in C++ from a walk cut into
// key ranges (read/detail/key_ranges.hpp): the rows of the plain statement
//
//   SELECT caller.service AS service, {role of caller} AS role, callee.service AS to_service,
//          {role of callee} AS to_role, w3c.peer AS peer, COUNT(*) AS traces,
//          SUM(callee.duration) AS total, SUM(callee.status = 'error') AS errors
//   FROM links JOIN traces callee ON callee.id = links.trace_id
//        JOIN traces caller ON caller.id = links.linked_trace
//        LEFT JOIN w3c ON w3c.trace_id = links.linked_trace AND w3c.span_id = links.linked_span
//                     AND w3c.side = 'out'
//   WHERE links.kind = 'called_by' AND links.linked_trace IN (SELECT id FROM traces WHERE {clause})
//   GROUP BY 1, 2, 3, 4, 5 ORDER BY traces DESC
//
// in its order: most traces first, and of equal counts in the order of the grouped columns (NULL
// first, texts bytewise), as SQLite's sort keeps the order of the groups it is given.
//
// A search with a time range of few traces walks the calling traces in it through traces_start;
// any other walks the links table by rowid. Each range is a statement of its own and sees the store
// as of its own start: links written meanwhile may show in the ranges still to come. Nothing (the
// caller runs the statement) when a grouped value is neither text nor NULL, a duration is not a
// non-negative integer, a sum passes 64 bits, or the store lacks traces_lookup.

#include <expected>
#include <optional>
#include <vector>

#include "store/read/detail/trace_walks.hpp"
#include "store/read/query_rows.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// `whole`: the search keeps every trace, so the clause is not tested. `time_range` is the one the
// search asks for (it narrows the walk; the clause still filters).
[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_service_links(
    sqlite::Connection& connection, const Clause& clause, bool whole, const detail::TimeRange& time_range);

}  // namespace qb::store
