#pragma once
// The walk of a read over many rows, cut into ranges of the index it walks, each range read by a
// statement of its own.
//
// A statement holds its snapshot of the store from its first step until it is reset, and with it
// the write-ahead log: the writer's checkpoint (store/write/log_bound.hpp) waits for every older
// snapshot before it starts the log over. A read that walks a million rows in one statement holds
// the log for seconds, longer the larger the store, so no store size keeps the log bounded. Cut
// into ranges of a few thousand index entries, each statement ends within tens of milliseconds
// whatever the size, and the checkpoint's wait is short.
//
// The ranges follow the index's order and together cover every entry of the walk once, so the
// rows of the ranges, one range after the other, are the rows of the one statement, in its order:
// a read that counts as it goes gives the same answer. What differs is the snapshot: each range
// sees the store as of its own start, so rows written or removed meanwhile show in the ranges not
// yet read and not in those already read.
//
//   boundary:  SELECT key FROM from WHERE where AND key > last ORDER BY key LIMIT 1 OFFSET n - 1
//   range:     the read's statement, with "key > last AND key <= boundary" in its WHERE
//   last range (no boundary found): "key > last"
//
// A descending walk (the newest first, as the paged lists go) is the same with the comparisons
// turned round: "key < last AND key >= boundary", ORDER BY key DESC.
//
// Each range's size is paced by the time the previous one took, towards a target, so that a walk
// over cheap entries takes few statements and one over costly entries (a filter that reads rows)
// still takes short ones.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// How large the ranges are. One setting for the process: tests make ranges of a single entry, so
// that every walk is cut everywhere.
struct RangePacing {
  std::int64_t first_entries = 2048;                // in the first range of a walk
  std::int64_t least_entries = 64;                  // no range is paced smaller...
  std::int64_t most_entries = std::int64_t{1} << 20;  // ...or larger
  std::chrono::microseconds target{40'000};         // the time a range should take
  // How long a read that SQLite often answers quickly in one statement (a page whose search an
  // index answers) may try that first; past it, the statement is interrupted and the read walks in
  // ranges. Tests set 0, so that such reads always walk.
  std::chrono::microseconds whole_budget{50'000};
};
[[nodiscard]] RangePacing range_pacing();
// Any thread; walks that begin afterwards use it.
void set_range_pacing(const RangePacing& pacing);

// What a read walks: `from` is the table with the index it walks ("calls INDEXED BY calls_system"),
// `where` the condition every entry of the walk meets, which that index must answer by a range of
// its leading columns ("system = ?", "kind = ? AND start >= ?"; "1" for all), and `key` the columns
// that follow them in the index, whose values order the walk. The key's columns must hold no NULL
// (a range compares whole row values), and few entries should share one key value: entries of one
// value always fall into one range.
struct IndexWalk {
  std::string from;
  std::string where;
  std::vector<SqlValue> params;  // of `where`
  std::vector<std::string> key;
  bool descending = false;  // from the greatest key down, each key column in descending order
  // The first range's entries when not the pacing's: fewer for a walk whose entries each read rows
  // of the table, which from a cold disk cost tens of times what an index entry does.
  std::int64_t first_entries = 0;
};

// The first range of a walk whose every entry reads rows apart from the index it walks (a table's
// rows, or a trace's attributes from traces_lookup by its id): from a cold disk the pacing's first
// range of such a walk took 0.28 to 0.46 s, where the ranges after it are paced to their target.
inline constexpr std::int64_t kFirstEntriesReadingRows = 256;

// One range of a walk: a condition on the key to add to the read's WHERE, and its parameters, to
// bind after those of the text before it. "1" without parameters when the range is the whole walk.
struct KeyRange {
  std::string condition;
  std::vector<SqlValue> params;
};

// Calls `each` with the ranges of the walk, in the index's order, until they are done or one call
// fails; its error is the walk's. `each` must run its statement to its end or reset it before it
// returns. A failing boundary search is the SQLite kind of error, named "find key range".
[[nodiscard]] std::expected<void, StoreError> for_each_range(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<void, StoreError>(const KeyRange&)>& each);

// The same for a read that may have what it needs before the walk's end (a page of the newest
// rows): `each` says whether to go on, and the walk stops at the first false.
[[nodiscard]] std::expected<void, StoreError> for_each_range_while(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<bool, StoreError>(const KeyRange&)>& each);

}  // namespace qb::store::detail
