#pragma once
// The frame that every grouped page runs: compile the search for the page, read the matching trace
// rows in one query, group them by the page's key, build one GroupRow per group, order the rows by
// total time and cut the list to the caller's limit.
//
// The page's query has no ORDER BY and no LIMIT: every matching trace is read and every group gets
// its row before the list is cut, since the busiest groups are known only at the end. Rows are
// read in place (RowCursor) and grouped as they are read (RowGroups), so memory grows with the
// groups, not with the traces.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/groups/group_row_builders.hpp"
#include "store/groups/page_group.hpp"
#include "store/groups/row_groups.hpp"
#include "store/read/store_reader.hpp"
#include "store/search/page_search.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// What one page supplies to the frame. Made anew for every call, so nothing of it outlives one read.
struct GroupedPage {
  std::string_view name;  // the page's name in the search schema
  std::vector<ColumnPair> columns;
  std::vector<std::pair<std::string, KeyCompiler>> custom;
  TextCompiler text;
  std::string select;  // the page's SQL up to the where text of the search, which completes it
  GroupKey key;
  AccumulatorFactory accumulate;  // the page's row builder, fed one row at a time
};

// The page's PageSearch: the schema page's keys over the page's columns and custom compilers.
[[nodiscard]] PageSearch page_search_of(GroupedPage& page);

// The page's whole query for a compiled search: its rows in the order they were stored, whichever
// index finds them, since a group takes some values and its place among equal totals from its
// first row.
[[nodiscard]] std::string grouped_page_query(const GroupedPage& page, const Clause& clause);

// Runs the frame. A search text that does not compile is the search kind of error, returned before
// the store is opened (so also when there is no store file); a store that cannot be opened or a
// failing query is the SQLite kind, with nothing partial. No matching trace gives an empty list.
// Runs entirely on the caller's thread on a connection of its own.
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> run_grouped_page(GroupedPage page,
                                                                                const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit);

}  // namespace qb::store
