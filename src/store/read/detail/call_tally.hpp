#pragma once
// The call reads' counting done in C++ over walks of an index in key ranges (detail/call_walk.hpp),
// where SQLite's aggregate machinery costs a microsecond a row and one statement over a large store
// would hold its write-ahead log for seconds. Each tally gives exactly what the plain SQL of
// call_reads.cpp gives, SQLite's rules included, for the values the store's writer stores: texts
// where texts are due, integers where integers are, sums within 64 bits. Anything else (a value of
// another type that another writer of the file stored, a sum past 64 bits, where SQLite raises an
// error) makes a tally give up with nothing, and the caller answers with the plain SQL, which then
// behaves as SQLite does.
//
// Each range of a walk is a statement of its own and sees the store as of its own start: calls
// written or removed while a tally walks show in the ranges it has not read yet, not in those it has.
// A store that does not change meanwhile gives the answer of one statement.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text_map.hpp"
#include "json/value.hpp"
#include "store/read/detail/call_walk.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The grouped counters of call_groups (key, calls, traces, errors, total, slowest, last_seen,
// most_per_trace, hits, misses) for the calls matching `search`, heaviest first and at most `limit`
// (a negative limit: all); equal totals in the order SQLite gives them, the greater key first.
// Nothing when a value is outside the tally's reach. Keeps a few counters per key, and per trace of
// a time window (see kMostWindowCalls).
[[nodiscard]] std::expected<std::optional<std::vector<json::Object>>, StoreError> tally_call_groups(
    sqlite::Connection& connection, const CallSearch& search, std::int64_t limit);

// What call_groups takes of every call of a key, matching or not: the rowid of its latest call (of
// equally late calls the first in the calls_group index, as SQLite's MAX over that index keeps it)
// and, per origin, how often it occurs (or 1 for the key's only origin, which needs no count to be
// chosen: detail/key_seeks.hpp leaves it uncounted) and its smallest rowid.
struct KeyFacts {
  struct Origin {
    std::int64_t n = 0;
    std::int64_t first = 0;
  };
  std::optional<std::int64_t> latest;
  // By origin text; calls without one are left out.
  base::TextMap<Origin> origins;
};
// The facts of `keys` (texts), by key; a key without calls is absent. Walks the keys' calls in
// ranges of traces, kMostSeekKeys keys at a time. Nothing when a start or an origin is of another
// type than the writer stores.
[[nodiscard]] std::expected<std::optional<std::unordered_map<std::string, KeyFacts>>, StoreError> tally_key_facts(
    sqlite::Connection& connection, std::span<const std::string> keys);

// The CallsSummary of the calls matching `search`, or nothing when a value is outside its reach.
// Counts calls per trace a trace or a range at a time (per trace of a time window), and the
// durations' percentile with a RankCounter (detail/rank_counter.hpp): its memory is bounded, and on
// a walk with more distinct durations than that holds, it walks the matching calls again to narrow.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> tally_calls_summary(sqlite::Connection& connection,
                                                                                        const CallSearch& search);

}  // namespace qb::store::detail
