#pragma once
// The services map's peers groups (the rows peer_groups.hpp describes) from the tallies the store's
// triggers keep (peer_tallies and peer_alias_tallies, see schema/store.sql) instead of a walk of
// every peers row:
//
//   traces, calls, total, errors   the group's tallies that the search keeps, added up
//   aliases                        those its alias tallies hold (in byte order: the map sorts them)
//   last_seen and the latest row   the newest peers rows first, through peers_start, until every
//                                  group has met its own; of equally late rows the first stored
//
// Each is a statement of its own that sees the store as of its own start, as the walks' ranges do:
// a trace written meanwhile may count in the tallies and not yet give a latest row, or the reverse.
//
// Nothing (the caller walks the rows) when the store lacks the tallies, the search holds free text
// or a time (whose rows the tallies don't tell apart), a tally the search keeps counts a row of
// another type than the agent writes, a group's rows the search keeps differ in kind or system
// (their distinct traces can't be added up), a latest row holds another type, or a group's latest
// row is not among the newest kMostNewestPeers rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/read/query_rows.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The newest peers rows the search for latest rows reads before it gives the groups to the walk.
inline constexpr std::int64_t kMostNewestPeers = std::int64_t{1} << 17;

// `clause`: `search` compiled for the peers rows, whose keys the tallies share.
[[nodiscard]] std::expected<std::optional<std::vector<RowObject>>, StoreError> kept_peer_groups(
    sqlite::Connection& connection, std::string_view search, const Clause& clause);

}  // namespace qb::store
