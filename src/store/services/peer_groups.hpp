#pragma once
// The services map's peers groups, counted in C++ from a walk of the peers rows cut into key
// ranges (read/detail/key_ranges.hpp), where SQLite's GROUP BY would carry DISTINCT counts for a
// million rows through temporary files in one statement of seconds. The rows are those of the
// plain statement
//
//   SELECT service, role, peer, kind, system, address, port, namespace, direction,
//          GROUP_CONCAT(DISTINCT alias) AS aliases, COUNT(DISTINCT trace_id) AS traces,
//          SUM(calls) AS calls, SUM(duration) AS total, SUM(errors) AS errors, MAX(start) AS last_seen
//   FROM peers WHERE {clause} GROUP BY service, role, peer, direction
//
// in its order, kind, system, address, port and namespace taken from the group's latest row (of
// equally late ones the first stored) and the aliases in the order their first rows were stored, as
// SQLite gives them.
//
// A search with a time range of few rows walks those rows through peers_start; any other walks
// every entry of peers_group, in the groups' order: without a search in pages that give every entry
// as a row (read/detail/page_walks.hpp), with one in key ranges whose statements give the rows it
// keeps. Each page or range is a statement of its own (with the lookups of its groups' latest rows,
// one read) and sees the store as of its own start: rows written meanwhile may show in those still
// to come.
// A value that only another writer of the file would store (a number where a text is due, a
// negative count, sums past 64 bits) gives nothing, as does a store without those indexes, and the
// caller runs the plain statement instead.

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
[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_peer_groups(
    sqlite::Connection& connection, const Clause& clause, const detail::TimeRange& time_range);

}  // namespace qb::store
