#pragma once
// How the grouped pages and the views over traces walk the `traces` table: in ranges of an index
// (read/detail/key_ranges.hpp), each range read by a statement of its own, so that no statement
// runs long whatever the store's size, and only over the start-time range a search asks for, so
// that a time filter narrows what a read touches and a trace outside it is never read.
//
//   walk                     boundaries on        a range's rows come from        order of ranges
//   for_each_kind_range      traces_kind, or      traces_kind (covers all but     start, one kind
//                            traces_start when    attrs and doc)
//                            the kind is common
//   for_each_start_range     traces_start         traces_kind, every stored kind  start, all kinds
//                            (kCovering), or traces_start with the table's rows (kTable)
//   for_each_id_range        the id's own index   traces_lookup (covers attrs),   id, then traces
//                                                 then the id's own index         without an id
//   for_each_matching_range  an id walk finding   the table, by rowid             start, all kinds
//                            the traces that meet a condition
//
// Each range is a TraceRange: the FROM text and a condition for the read's statement, which adds
// its own condition and columns. Rows that share a start time fall into one range, so a range's
// statement that orders its rows by "start, rowid DESC" gives, range after range, the order of one
// statement over the walk. Within a range of the id walk, and across the kinds of a start walk's
// range, rows come in no order a read may count on.
//
// A store without the read indexes traces_kind and traces_lookup (one that only an SDK wrote, or
// one whose indexes the agent is still building) is walked through traces_start and the table, or
// the id's own index and the table: slower, giving the same rows in ranges of the same order.
//
// A range sees the store as of its own statement: rows written or removed during a walk show in
// the ranges not yet read and not in those already read, and a kind first stored during a start
// walk over traces_kind is not in it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/search/page_search.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The start times a search lets through: start >= since and start < until. A walk bounded by them
// must not miss a row the search's own condition keeps, so they are never narrower than it.
struct StartBounds {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;

  [[nodiscard]] bool any() const { return since.has_value() || until.has_value(); }
};

// The bounds of a search text's since: and until: filters. The search's condition takes the clock
// when it is compiled: `earliest` must be a time taken before (since: counts back from it, and is
// then no later than the condition's), `latest` one taken after (until: likewise no earlier).
[[nodiscard]] StartBounds search_start_bounds(std::string_view search, std::int64_t earliest, std::int64_t latest);

// One range of a walk: "SELECT ... FROM {from} WHERE {condition} AND ..." with `params` bound first.
struct TraceRange {
  std::string from;
  std::string condition;
  std::vector<SqlValue> params;
};
using TraceRangeRead = std::function<std::expected<void, StoreError>(const TraceRange&)>;

// Where a start walk's rows come from: the covering index (rows in a range read without the table,
// then sorted if the statement orders them), or traces_start and the table (rows in start order,
// for statements that read attrs or doc, which only the table holds).
enum class TraceSource { kCovering, kTable };

// The traces of one kind (compared as stored: a text, or the bytes of a blob) within the bounds,
// ranges in start order.
[[nodiscard]] std::expected<void, StoreError> for_each_kind_range(sqlite::Connection& connection,
                                                                  const SqlValue& kind, const StartBounds& bounds,
                                                                  const TraceRangeRead& each);

// The traces of every kind within the bounds, ranges in start order. A store of many kinds (more
// than a statement should list) is read from the table whatever the source asked for.
[[nodiscard]] std::expected<void, StoreError> for_each_start_range(sqlite::Connection& connection,
                                                                   const StartBounds& bounds, TraceSource source,
                                                                   const TraceRangeRead& each);

// Every trace, by id, from traces_lookup, whose entries carry the attributes; then the traces
// without an id (which only another writer of the file may leave), by rowid.
[[nodiscard]] std::expected<void, StoreError> for_each_id_range(sqlite::Connection& connection,
                                                                const TraceRangeRead& each);

// The rowids of the traces that meet `condition` (with `params`), in the order of "ORDER BY start,
// rowid DESC": found by a walk of traces_lookup by id, which holds the attributes (the condition is
// read from it, and from the table only for a column it lacks), then sorted. For conditions on the
// attributes that no time range narrows, where a walk in start order would read every trace's
// attributes from the table. Keeps 24 bytes a trace found while it sorts them.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> find_matching(sqlite::Connection& connection,
                                                                                 std::string_view condition,
                                                                                 const std::vector<SqlValue>& params);

// Ranges of a few hundred of the rowids, in their order, each read from the table by rowid
// ("traces.rowid IN (...)"). A trace removed since its rowid was found is in no range.
[[nodiscard]] std::expected<void, StoreError> for_each_rowid_range(std::span<const std::int64_t> rowids,
                                                                   const TraceRangeRead& each);

// find_matching, then for_each_rowid_range over what it found: the traces that meet the condition
// in start order.
[[nodiscard]] std::expected<void, StoreError> for_each_matching_range(sqlite::Connection& connection,
                                                                      std::string_view condition,
                                                                      const std::vector<SqlValue>& params,
                                                                      const TraceRangeRead& each);

// The stored kinds that a search's kind filters let through, each asked of SQLite (the filters'
// own conditions on a row of that kind alone); none when the search has no kind filter, or the
// store more kinds than a statement should list. The search must compile on `page`.
[[nodiscard]] std::expected<std::optional<std::vector<SqlValue>>, StoreError> searched_kinds(
    sqlite::Connection& connection, std::string_view search, const PageSearch& page);

// The ranges, in start order, of the traces that a read in start order of the traces that meet
// `condition` (with `params`) within the bounds reads, by the walk that reads least: the kind walk
// when `kinds` (those the condition may keep, none for any) is one kind; else in a time range the
// start walk, from the table when the condition reads what only the table holds; without one the
// start walk over traces_kind, or for_each_matching_range when the condition reads the attributes.
// Each range's statement still needs the condition.
[[nodiscard]] std::expected<void, StoreError> for_each_ordered_range(
    sqlite::Connection& connection, const StartBounds& bounds, const std::optional<std::vector<SqlValue>>& kinds,
    std::string_view condition, const std::vector<SqlValue>& params, const TraceRangeRead& each);

// Whether an SQL condition of the code's own fragments reads a column that only the table holds
// (attrs, doc), so that a start walk over it reads the table (kTable).
[[nodiscard]] bool reads_table_columns(std::string_view sql);

}  // namespace qb::store::detail
