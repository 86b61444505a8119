#pragma once
// The issues search's condition with its conditions on an issue's traces read in ranges. The issues
// page matches an issue by its traces for route: and service: (kIssuesSearch compiles each into
// "fingerprint IN (SELECT ... FROM issue_traces JOIN traces WHERE ...)"), one subquery over every
// trace: 1.2 s at 300,000 traces for service:shop, in one statement. Here each such condition is
// answered first, by a walk of every trace in ranges of its id, and the issues' condition takes the
// fingerprints found; the issues it matches are the subquery's when the store does not change
// meanwhile, each range seeing the store as of its own start.

#include <expected>
#include <string_view>

#include "store/search/clause.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// The condition of `search` on the issues table, as build_where with kIssuesSearch gives it, but
// with each condition on an issue's traces standing for the fingerprints of the traces that meet it.
// A search that does not compile is the search kind of error (the caller compiles it first); a
// failing walk the SQLite kind.
[[nodiscard]] std::expected<Clause, StoreError> issues_clause_in_ranges(sqlite::Connection& connection,
                                                                      std::string_view search);

}  // namespace qb::store::detail
