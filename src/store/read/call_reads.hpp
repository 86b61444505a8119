#pragma once
// Reads of the `calls` table (one row per outgoing call of a stored trace): the calls that match a
// search grouped by call key, heaviest first, and one summary of all of them. The console's calls
// routes and the MCP tool that lists calls call them; they fold any extra filter (a system) into
// the search text, in the calls page's language.
//
//   CallGroup: "key"; over the key's matching calls "calls", "traces" (holding at least one),
//   "errors", "total" and "slowest" (µs), "last_seen" (µs since the epoch), "most_per_trace", and
//   "hits"/"misses" (cache reads found / not found; null unless the sample is a cache call); from
//   the sample, the key's latest call in the whole store, matching or not: "system", "family",
//   "target", "op", "template", "name", "statement", "vendor", "via", "sample_trace",
//   "sample_span"; "origin", the code origin most often seen among all the key's calls, or null.
//
//   CallsSummary: "calls", "traces", "errors", "total" (µs), "most_per_trace" and "p95" (the
//   nearest-rank 95th percentile of the durations, µs; both null when nothing matched), and
//   "hits"/"misses" when the greatest family of the matching calls is "cache", else null.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The CallGroups of the calls matching `search`, by total duration, largest first (equal totals in
// SQLite's order), at most `limit` (0 gives none; a negative limit, which callers do not pass,
// gives every group). The store is opened before the search compiles: with a store that cannot be
// opened, even a bad search reports the SQLite kind of error; otherwise a bad search is the search
// kind. Counts in C++ where the store holds what its writer stores, and by its plain SQL otherwise
// (detail/call_tally.hpp): the answer is the same. Reads in ranges of an index (a since: or until:
// window: only the calls of its time), each range a short statement of its own that sees the store
// as of its own start: calls written while the read runs may show in the ranges read after them, and
// in a group's sample or origin. Opens its own connection and changes nothing.
[[nodiscard]] std::expected<std::vector<json::Object>, StoreError> call_groups(const StoreReader& reader,
                                                                               std::string_view search,
                                                                               std::int64_t limit);

// The CallsSummary of the calls matching `search`. The search compiles before the store is opened:
// a bad search is always the search kind of error; every other failure is the SQLite kind (also
// when the store changed so much between its statements that one of them found no row). Reads in
// ranges as call_groups does, and keeps a bounded count of the durations for the percentile
// (detail/rank_counter.hpp), walking the matching calls again in the rare store where that count
// cannot tell it.
[[nodiscard]] std::expected<json::Object, StoreError> calls_summary(const StoreReader& reader, std::string_view search);

}  // namespace qb::store
