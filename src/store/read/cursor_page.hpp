#pragma once
// One page of a paged list (traces, logs, mails), newest first. A list asks SQLite for one row more
// than its limit: when that row comes, there is a next page, and `next` is the cursor value (the
// "start" or "time") of the last row kept. The caller passes it back as `before`, and the next page
// holds only rows strictly older, so rows sharing the boundary's cursor value to the microsecond
// and left off this page appear on neither.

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

// Runs one page of a paged list. `select` is the list's SELECT with "{}" for its condition and a
// final "LIMIT ?"; the condition is the search's clause, and with `before` also `cursor_sql` (the
// qualified cursor column, "logs.time") below it. Cuts the rows by cursor_page with
// `cursor_column` and passes each kept row through `finish`. Fails with the SQLite error alone.
[[nodiscard]] std::expected<CursorPage, StoreError> query_page(sqlite::Connection& connection, std::string_view select,
                                                               Clause clause, std::string_view cursor_sql,
                                                               std::string_view cursor_column, std::int64_t limit,
                                                               std::optional<std::int64_t> before,
                                                               RowObject (*finish)(RowObject));

}  // namespace qb::store
