#pragma once
// What trace_stats reads of a trace row, and nothing else: the views that read every matching trace
// keep these few members per trace for their statistics instead of the whole row.

#include "store/read/query_rows.hpp"

namespace qb::store {

// A copy of the row's start, duration, status, http_status, queries, db_time and issues (those it
// has), so that trace_stats gives the same statistics of it as of the whole row.
[[nodiscard]] RowObject stats_row_of(const RowObject& row);

}  // namespace qb::store
