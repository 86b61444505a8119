#pragma once
// A walk of every entry of an index in key order, read in pages, for a read whose statement gives
// each entry as a row of its own (a tally that counts every entry in C++): the same bound as
// for_each_range's ranges (key_ranges.hpp) at half the reading.
//
// for_each_range finds each range's last key with a search that steps over the range's entries,
// then reads them again in the range's statement, which also tests the range's upper bound on every
// entry. A read that takes every entry as a row can instead stop its statement after n rows:
//
//   page:        SELECT columns FROM from WHERE key > last ORDER BY key LIMIT n
//   page's end:  the rest of the last row's key value, if the page was full:
//                SELECT columns FROM from WHERE key = last ORDER BY key, past the rows the page gave
//
// both in one read transaction (the page's), so that the second statement sees the entries the
// first did. Pages follow the index's order and give every entry once, as the one statement does;
// each sees the store as of its own start. Their size is paced as the ranges' are (RangePacing).

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "store/read/detail/column_values.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// `from`: the table with the index ("peers INDEXED BY peers_group"); `key`: the index's leading
// columns, which hold no NULL; `columns`: what each row selects, beginning with the key's columns
// in their order, with `params` bound to its placeholders (no filter: every entry is a row).
struct PageWalk {
  std::string from;
  std::vector<std::string> key;
  std::string columns;
  std::vector<SqlValue> params;
};

// Calls `each_row` with every row in the index's order, until it gives false or fails, and
// `end_of_page` after each page's rows, still within the page's read transaction. The first error
// is the walk's; a failing statement is the SQLite kind, named "read a page".
[[nodiscard]] std::expected<void, StoreError> walk_pages(
    sqlite::Connection& connection, const PageWalk& walk,
    const std::function<std::expected<bool, StoreError>(const RowValues&)>& each_row,
    const std::function<std::expected<void, StoreError>()>& end_of_page);

}  // namespace qb::store::detail
