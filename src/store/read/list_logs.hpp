#pragma once
// The log records that match a search, newest first, each beside a few columns of its trace: the
// console's log list and the MCP tool that searches logs. Opens its own reader connection and
// closes it before returning; changes nothing.
//
//   LogRow: "id" (integer), "trace_id", "time" (µs since the epoch), "level", "logger",
//   "message", "exception" (string or null), "attrs" (the record's attributes, parsed), and of its
//   trace "trace_kind", "trace_htmx", "trace_name", "method", "path", "http_status", "user_id",
//   "service".

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/read/cursor_page.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// One page of the log records matching `search` (the logs page's language; empty matches all),
// newest first by time and, within one time, highest id first: at most `limit` LogRows, and `next`
// (the time of the last row) when more matched. With `before`, only records strictly older. Free
// words search the messages through the store's full-text table when it has one, else with LIKE.
// The store is opened before the search compiles: with a store that cannot be opened or read, even
// a bad search reports the SQLite kind of error; otherwise a bad search is the search kind. A
// record whose trace row is gone is not listed. A limit below 1 gives an empty page. Read as
// query_page reads (cursor_page.hpp): in one statement when SQLite answers it quickly, else in
// ranges of logs_time from the newest, each range seeing the store as of its own start; a since or
// until of the search narrows the ranges walked.
[[nodiscard]] std::expected<CursorPage, StoreError> list_logs(const StoreReader& reader, std::string_view search,
                                                              std::int64_t limit, std::optional<std::int64_t> before);

// Finishes one row of the log list: "attrs", the stored text, becomes the JSON value it holds (of
// any type), or an empty object when it is missing, not a string or not JSON. Never fails.
[[nodiscard]] RowObject log_row(RowObject row);

}  // namespace qb::store
