#pragma once
// Reads of the `issues` table: the issues that match a search, most recently seen first, and one
// issue with its time series, its latest traces and its endpoints. Issue rows outlive their traces
// (rotation never deletes them), so an issue may have no trace left to show.
//
// An issue's traces are read in ranges of its trace ids (issue_traces' primary key), each range by a
// statement of its own, so that no statement holds the store for long however many traces an issue
// has. The answer is that of the one statement the ranges stand for when the store does not change
// during the read; when it does, each range sees the store as of its own start (a trace written or
// rotated out meanwhile shows or not depending on the range it falls in), and the parts of the
// detail may disagree by those traces.
//
//   IssueRow: every column of its `issues` row ("fingerprint", "fingerprint_version", "kind",
//   "title", "culprit", "hint", "occurrences", "first_seen", "last_seen", "last_trace_id") and
//   "endpoints": the labels "METHOD /route" of the traces that have it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The issues matching `search` (the issues page's language), by last_seen, newest first, at most
// `limit`, each with its "endpoints" (issue_endpoints). A search that does not compile is the search
// kind of error, whatever the state of the store; every SQLite failure, also while reading the
// endpoints of one issue, is the SQLite kind and nothing partial is returned.
[[nodiscard]] std::expected<std::vector<RowObject>, StoreError> matching_issues(const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit);

// The issue with this fingerprint, none when there is none: its IssueRow plus "series", the time
// series (`trace_stats`) of its traces that match `search` (the traces page's language) in `buckets`
// buckets from the search's since (else its oldest such trace) to its until (else now), an empty
// array when none matches; and "traces", the newest `trace_limit` of them as TraceRows, newest
// first (traces of one start by id, highest first). The endpoints are those of all its traces,
// whatever the search. Errors as for matching_issues.
[[nodiscard]] std::expected<std::optional<RowObject>, StoreError> issue_detail(const StoreReader& reader,
                                                                               std::string_view fingerprint,
                                                                               std::string_view search,
                                                                               std::uint64_t buckets,
                                                                               std::size_t trace_limit);

// The endpoint labels of the issue's stored traces that have a route, each distinct (method, route)
// once, ordered by method and then route (a trace without a method, "None /route", first) as SQLite
// orders and tells apart the stored values: by their bytes, so two routes that differ only in bytes
// that are not UTF-8 are two labels, each with U+FFFD in their place.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> issue_endpoints(sqlite::Connection& connection,
                                                                                  std::string_view fingerprint);

// An `issues` row object completed with its "endpoints", read on the caller's connection.
[[nodiscard]] std::expected<RowObject, StoreError> issue_row(sqlite::Connection& connection, RowObject row);

// "{method} {route}" of a row object, each by map_text.
[[nodiscard]] std::string endpoint_label(const RowObject& row);

// The text of a member: "None" for null (or a missing member), a string unchanged, any other value
// as its compact JSON text.
[[nodiscard]] std::string map_text(const RowObject& row, std::string_view key);

}  // namespace qb::store
