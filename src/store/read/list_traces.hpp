#pragma once
// Lists of stored traces as `TraceRow`s, newest first: the page of a search (the console's trace
// list, the MCP tools that find traces and wait for a new one) and the rows of given ids (the
// console's list by ids, related traces). Each call opens its own reader connection and closes it
// before returning; neither changes the store.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/cursor_page.hpp"
#include "store/read/store_reader.hpp"
#include "store/read/trace_row.hpp"
#include "store/sql_value.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// One page of the traces that match `search` (the traces page's language; empty matches every
// trace), newest first by start: at most `limit` rows, and `next` (the start of the last row) when
// more matched. With `before`, only traces that started strictly before it: pass a page's `next`
// to get the following page (a trace sharing the boundary's start to the microsecond and left off
// the page is on neither). A search that does not compile is the search kind of error, whatever
// the state of the store; every other failure is the SQLite kind. A limit below 1 gives an empty
// page. Read as query_page reads (cursor_page.hpp): in one statement when SQLite answers it quickly,
// else in ranges of traces_start from the newest, each range seeing the store as of its own start;
// a since or until of the search narrows the ranges walked.
[[nodiscard]] std::expected<CursorPage, StoreError> list_traces(const StoreReader& reader, std::string_view search,
                                                                std::int64_t limit, std::optional<std::int64_t> before);

// The page of list_traces without `before`, of the traces that started after `after` only: for a
// caller that waits for a new trace, which would otherwise walk the whole store at each look when
// few traces match its search.
[[nodiscard]] std::expected<CursorPage, StoreError> list_traces_after(const StoreReader& reader,
                                                                      std::string_view search, std::int64_t limit,
                                                                      std::int64_t after);

// The rows of the traces with these ids, newest first by start (not in the order of `ids`), each
// once, at most `limit`; unknown ids are left out. No ids at all: the newest `limit` traces of the
// whole store. Any number of ids works. Fails only with SQLite errors.
[[nodiscard]] std::expected<std::vector<TraceRow>, StoreError> trace_rows(const StoreReader& reader,
                                                                          std::span<const std::string> ids,
                                                                          std::int64_t limit);
// The same on the caller's connection, for reads that run many statements.
[[nodiscard]] std::expected<std::vector<TraceRow>, StoreError> trace_rows(sqlite::Connection& connection,
                                                                          std::span<const std::string> ids,
                                                                          std::int64_t limit);

// Each text as a Text parameter, in order.
[[nodiscard]] std::vector<SqlValue> text_params(std::span<const std::string> texts);

}  // namespace qb::store
