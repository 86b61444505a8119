#pragma once
// The frame that every grouped page runs: compile the search for the page, read the matching trace
// rows, group them by the page's key, build one GroupRow per group, order the rows by total time
// and cut the list to the caller's limit.
//
// Every matching trace is read and every group gets its row before the list is cut, since the
// busiest groups are known only at the end. The rows are read in ranges of an index, each range by
// a statement of its own (detail/trace_walks.hpp): a page of one kind of trace walks that kind's
// entries of traces_kind, within the search's start-time range when it has one, and the GraphQL
// page, whose traces may be of any kind, walks every kind within that range, or traces_lookup
// (which carries the attributes) when it has none. Each range sees the store as of its own start,
// so rows written during a read may show in the ranges read after they were written.
//
// Rows are read in place (RowCursor) and grouped as they are read (RowGroups), each with its rowid
// for the values a group takes from the row stored first: memory grows with the groups and with
// the durations each keeps (8 bytes a matching trace), not with the rows.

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
  std::string kind;     // the one kind of trace the page lists; empty for any kind
  std::string select;   // the page's columns of `traces`
  std::string where;    // what the page's traces meet besides the search
  GroupKey key;
  AccumulatorFactory accumulate;  // the page's row builder, fed one row at a time
};

// The page's PageSearch: the schema page's keys over the page's columns and custom compilers.
[[nodiscard]] PageSearch page_search_of(GroupedPage& page);

// The page's rows for a compiled search in one plain query, in the order they were stored: what
// the frame's ranges read, for benchmarks and tests that compare the frame with it.
[[nodiscard]] std::string grouped_page_query(const GroupedPage& page, const Clause& clause);

// Runs the frame. A search text that does not compile is the search kind of error, returned before
// the store is opened (so also when there is no store file); a store that cannot be opened or a
// failing statement is the SQLite kind, with nothing partial. No matching trace gives an empty
// list. Runs entirely on the caller's thread on a connection of its own.
[[nodiscard]] std::expected<std::vector<GroupRow>, StoreError> run_grouped_page(GroupedPage page,
                                                                                const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit);

}  // namespace qb::store
