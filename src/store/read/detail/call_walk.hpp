#pragma once
// How the call reads walk the calls that match a search: where they cut the walk into key ranges
// (detail/key_ranges.hpp), which index each range reads its rows through, and in which order the
// rows come. Each range is a statement of its own that ends within tens of milliseconds whatever the
// store's size, and sees the store as of its own start.
//
//   search                                      ranges of               rows through (in the order of)
//   a since:/until: window of few calls         calls_start: start      calls_start (start) + table
//   one system, the rest in calls_system        traces' ids: trace      calls_system (trace)
//   the rest in calls_group                     traces' ids: trace      calls_group, key IN (key, trace)
//   one system, other text (op, template...)    traces' ids: trace      calls_system (trace) + table
//   no system, other text (or too many keys)    traces' ids: trace      calls_trace (trace) + table
//
// Ranges of traces are cut on the ids of the traces table, one index entry a trace where calls have
// twenty: the boundary search that finds each range's end steps through its entries, which over the
// calls themselves would cost nearly as much as the range's own statement. Together the ranges cover
// every value a trace id can take, so no call is missed whether or not its trace is in that table.
//
// A walk reads the table beside an index only for what no index holds, and then in the order of
// traces, whose calls the writer stores side by side: a walk of calls_group in key order would
// visit the table's pages at random, several times slower than SQLite's plain scan.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/detail/key_ranges.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/statement.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// A search of the calls page compiled, with the time window its since: and until: name (the search
// itself holds them too).
struct CallSearch {
  Clause clause;
  std::optional<std::int64_t> since;  // start >= since
  std::optional<std::int64_t> until;  // start < until
};
// Compiles `search` for the calls page; a bad search is the search kind of error.
[[nodiscard]] std::expected<CallSearch, StoreError> compile_call_search(std::string_view search);

// A time window holding more calls than this is walked as if there were none: the tallies keep a
// count per trace of a window's calls (which come in the order of time, not of traces), at most this
// many (tens of bytes each), and the walk of a window reads the table beside calls_start, which
// costs more than a walk of the whole calls_system once a window holds a large share of a system's
// calls. An hour of a day of 300,000 traces of twenty calls is 250,000 calls.
inline constexpr std::int64_t kMostWindowCalls = 1 << 18;
// A walk reads calls_group by key IN (...) for at most this many keys; past them, a seek per key
// per range would cost more than reading the table, and SQLite takes at most 32,766 parameters.
inline constexpr std::size_t kMostSeekKeys = 1000;

// What the rows of a walk's ranges keep together.
enum class CallOrder {
  kTraces,     // every call of a trace in one run, in one range
  kKeyTraces,  // every call of a key in one trace in one run, every call of a trace in one range
  kTime,       // nothing: the rows come by start
};

struct CallWalk {
  IndexWalk ranges;
  std::string from;              // what each range reads its rows through
  std::string where;             // a condition that index answers, before the range's
  std::vector<SqlValue> params;  // of `where`
  std::string order_by;
  CallOrder order = CallOrder::kTraces;
};

// The walk of the calls matching `search` for a tally that reads `columns` of each call.
[[nodiscard]] std::expected<CallWalk, StoreError> choose_call_walk(sqlite::Connection& connection,
                                                                   const CallSearch& search, std::string_view columns);

// Ranges of trace ids, cut on the traces table's ids (see above); the key column is "trace_id".
[[nodiscard]] IndexWalk trace_ranges();

// Runs "SELECT columns FROM ... WHERE (walk) AND (range) AND (clause) AND (extra) ORDER BY ..." for
// each range of the walk in turn, handing each prepared statement to `each_range`, which steps it
// (to its end, or less when it gives up). `each_range` answers whether to go on: false ends the walk
// at once, with success. An error ends it with that error.
using RangeRows = std::function<std::expected<bool, StoreError>(sqlite::Statement& statement)>;
[[nodiscard]] std::expected<void, StoreError> walk_calls(sqlite::Connection& connection, const CallWalk& walk,
                                                         const Clause& clause, const Clause& extra,
                                                         std::string_view columns, const RangeRows& each_range);

}  // namespace qb::store::detail
