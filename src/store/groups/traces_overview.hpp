#pragma once
// The console's traces overview: for the traces that match a search text, the statistics of
// trace_stats over a range that ends now (or at the search's until time), the kinds of trace with
// their counts, and the six slowest and the six most failing operations or endpoints.
//
//   {"failing": [up to 6 OverviewGroupRows with errors, most errors first],
//    "histogram": [...], "kinds": [OverviewKindRows, by kind text in byte order],
//    "series": [...], "slow_threshold": 500000,
//    "slowest": [up to 6 OverviewGroupRows, largest p95 first], "summary": {...} or null}
//
// Rows of equal p95 or equal errors keep the order of their oldest traces. The series starts at the
// search's since time or, without one, at the oldest matching trace; with nothing matching and no
// since time its lists are empty and its summary null.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/search/search_time.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// `group`: "endpoint" labels each HTTP trace with a route by "{method} {route}"; any other text
// ("operation") labels every trace by its name. `now` (microseconds since the epoch) ends the series
// when the search has no until time; tests pass a fixed one. Errors: a search that does not compile
// is the search kind, before the store is opened; SQLite failures the SQLite kind, nothing partial.
// Reads on a connection of its own in ranges of start times, oldest first, each by a statement of
// its own (groups/detail/trace_walks.hpp), within the search's time range when it has one: each
// range sees the store as of its own start, so traces written during the read may show in the
// ranges read after they were written. Keeps of each matching trace its start, duration and
// failure (17 bytes) and the durations of its groups (16 bytes more), not its row.
[[nodiscard]] std::expected<json::Object, StoreError> traces_overview(const StoreReader& reader,
                                                                      std::string_view search,
                                                                      std::uint64_t buckets, std::string_view group,
                                                                      std::int64_t now = now_micros());

// The rows whose "errors" is a non-zero integer, in their order.
[[nodiscard]] std::vector<json::Object> keep_failing(std::vector<json::Object> rows);

}  // namespace qb::store
