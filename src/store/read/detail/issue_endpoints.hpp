#pragma once
// The endpoints of issues' traces, read in ranges so that no statement holds the store for long
// however many traces the issues have, as issue_endpoints (issue_reads.hpp) gives them.
//
// Two ways to the same answer, whichever costs less:
//   by issue:   each issue's trace ids walked in ranges of issue_traces' primary key, each id
//               looked up in traces_lookup (method and route beside the id): a seek per trace.
//   by traces:  every trace walked in ranges of its id, traces_lookup read in order beside the
//               issues' trace ids of the same range, joined in C++: one pass over all traces.
// A list of issues that together have about as many traces as the store (the console's issues)
// would look each of them up in a page read anew for every issue; a few issues of a few traces
// each (the errors) would read every trace for nothing. Both number the stored pairs in one
// EndpointTable, so the labels cannot depend on the way taken.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The endpoint labels of each issue, in the order of `fingerprints` (distinct). `issue_traces` is
// what the caller knows of the issues' traces in all (their occurrences): it only chooses the way.
// Fails with the SQLite kind of error.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, StoreError> endpoints_of_issues(
    sqlite::Connection& connection, std::span<const std::string> fingerprints, std::int64_t issue_traces);

}  // namespace qb::store::detail
