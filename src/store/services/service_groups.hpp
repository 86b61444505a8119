#pragma once
// The services map's groups counted in C++ where SQLite's GROUP BY is slow: its sorter carries
// every row's attributes, or DISTINCT counts for half a million peers rows, through temporary files.
//
// Peers: a store of 100,000 traces holds half a million peers rows, which the plain statement took
// a second to fold; one ordered scan of the peers_group index takes a tenth of that. The rows are
// those of the plain statement
//
//   SELECT service, role, peer, kind, system, address, port, namespace, direction,
//          GROUP_CONCAT(DISTINCT alias) AS aliases, COUNT(DISTINCT trace_id) AS traces,
//          SUM(calls) AS calls, SUM(duration) AS total, SUM(errors) AS errors, MAX(start) AS last_seen
//   FROM peers WHERE {clause} GROUP BY service, role, peer, direction
//
// in its order, kind, system, address, port and namespace taken from the group's latest row (of
// equally late ones the first stored) and the aliases in the order their first rows were stored, as
// SQLite gives them. A value that only
// another writer of the file would store (a number where a text is due, a negative count, sums past
// 64 bits) gives nothing, and the caller runs that statement instead.

#include <expected>
#include <optional>
#include <vector>

#include "store/read/query_rows.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_peer_groups(
    sqlite::Connection& connection, const Clause& clause);

// Apps: the rows of the plain statement
//
//   SELECT service, qb_attr(attrs, 'service.role') AS role, COUNT(*) AS traces,
//          SUM(status = 'error') AS errors, SUM(duration) AS total, MAX(start) AS last_seen,
//          MAX(qb_attr(attrs, 'telemetry.sdk.language')) AS language,
//          MAX(qb_attr(attrs, 'process.runtime.version')) AS version,
//          MAX(qb_attr(attrs, 'quillbrook.framework')) AS framework
//   FROM traces WHERE {clause} GROUP BY service, role ORDER BY service, role
//
// counted in one scan of traces_lookup, which holds every column it reads. Nothing (the caller
// runs the statement) when an attribute is a number or a container, or a count is out of reach.
[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_app_groups(
    sqlite::Connection& connection, const Clause& clause);

}  // namespace qb::store
