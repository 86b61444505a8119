#pragma once
// The shape of a trace in lists (`TraceRow`): the row object of a SELECT of kTraceColumns, with its
// three list texts (",a,b,") split into arrays of strings.
//
//   "id", "kind", "name", "status"                        string
//   "start" (µs since the epoch), "duration", "db_time"   integer
//   "http_status"                                         integer or null
//   "method", "path", "route", "view", "user_id",
//   "task_state", "htmx"                                  string or null
//   "queries", "issues", "errors", "logs", "mails"        integer
//   "issue_kinds", "db_aliases", "cache_aliases"          array of strings

#include <expected>
#include <string_view>
#include <vector>

#include "store/read/query_rows.hpp"

namespace qb::store {

// Every column of `traces` but service, attrs and doc: the select list of every read of trace rows.
inline constexpr std::string_view kTraceColumns =
    "id, kind, name, start, duration, status, http_status, method, path, route, view, user_id, queries, db_time, "
    "issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, task_state, htmx";

using TraceRow = RowObject;

// Replaces "issue_kinds", "db_aliases" and "cache_aliases" by arrays of their comma-separated items,
// empty pieces dropped. A member that is missing, null or not a string becomes an empty array, so
// all three are present afterwards.
[[nodiscard]] RowObject split_list_columns(RowObject row);

// query_rows with split_list_columns applied to each row: for SELECTs of kTraceColumns.
[[nodiscard]] std::expected<std::vector<TraceRow>, StoreError> query_trace_rows(sqlite::Connection& connection,
                                                                               std::string_view sql,
                                                                               std::vector<SqlValue> params);

}  // namespace qb::store
