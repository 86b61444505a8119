#pragma once
// One page of a paged list (traces, logs, mails), newest first. A list asks SQLite for one row more
// than its limit: when that row comes, there is a next page, and `next` is the cursor value (the
// "start" or "time") of the last row kept. The caller passes it back as `before`, and the next page
// holds only rows strictly older, so rows sharing the boundary's cursor value to the microsecond
// and left off this page appear on neither.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/query_rows.hpp"
#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

struct CursorPage {
  std::vector<RowObject> rows;       // at most the limit asked for
  std::optional<std::int64_t> next;  // absent when no further row matched
};

// Cuts `rows` (read with a LIMIT of limit + 1) to `limit` and sets `next` from `cursor_column` of
// the last row kept (absent when that value is not an integer). Callers pass a limit of at least 1;
// a smaller one counts as 0.
[[nodiscard]] CursorPage cursor_page(std::vector<RowObject> rows, std::int64_t limit, std::string_view cursor_column);

// The LIMIT to ask SQLite for a page of `limit` rows: one more, which tells whether a next page
// exists. A limit below 0 asks for 1 row (SQLite reads a negative LIMIT as "no limit" and would read
// the whole table for an empty page); the largest limit is not raised past the range.
[[nodiscard]] std::int64_t page_sql_limit(std::int64_t limit);

// What a paged list reads: its SELECT, and the index its cursor column is ordered by.
struct PagedList {
  // The list's SELECT, with "{0}" where its table is named (the walk names the cursor's index
  // there), "{1}" for its condition, its ORDER BY (newest first) and a final "LIMIT ?".
  std::string select;
  std::string table;          // "logs"
  std::string cursor_index;   // "logs_time": the cursor column's index
  std::string cursor_sql;     // "logs.time": the qualified cursor column
  std::string cursor_column;  // "time": its member in the rows
  RowObject (*finish)(RowObject) = nullptr;  // applied to each row kept
  // An index that holds every column of the list and those most searches ask for, led by a column
  // of few values and then the cursor ("traces_kind": kind, start, ...): when the store has it, a
  // walk's range reads the range's run of each value there instead of the rows beside the cursor's
  // index, a few hundred bytes a row instead of a page. Empty for none.
  std::string covering_index;
  std::string covering_column;
};

// The times a search keeps the cursor column within (since inclusive, until exclusive): the walk
// reads only that part of the index; the search's own condition still decides each row.
struct PageTimes {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

// The search's "since" and "until", read as its compiling reads them but never narrower: a
// relative since by the clock read before the search compiled, a relative until by the clock read
// after.
[[nodiscard]] PageTimes page_times(std::string_view search, std::int64_t now_before, std::int64_t now_after);

// Runs one page of a paged list: the rows that meet the search's clause (and, with `before`, whose
// cursor is below it), cut by cursor_page and each passed through the list's `finish`.
//
// SQLite answers most pages in one quick statement, so that is tried first, but only for a short
// time (RangePacing's whole_budget): a search that few rows meet makes that statement read the
// whole index. Past that time it is interrupted and the list walks its cursor's index, newest
// first, in ranges each read by its own statement (from the list's covering index when it has one),
// until the page is full. The page and its `next`
// are the statement's, byte for byte, when the store does not change meanwhile; when it does, each
// range sees the store as of its own start. Fails with the SQLite error alone.
[[nodiscard]] std::expected<CursorPage, StoreError> query_page(sqlite::Connection& connection, const PagedList& list,
                                                               Clause clause, std::int64_t limit,
                                                               std::optional<std::int64_t> before,
                                                               const PageTimes& times);

}  // namespace qb::store
