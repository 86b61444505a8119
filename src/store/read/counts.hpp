#pragma once
// The numbers beside the console's navigation: issues and errors, traces per section, and the call
// systems seen, optionally for one service (one store can hold several applications).
//
//   "errors"    issues of kind "error"
//   "issues"    issues of every other kind (rows, one per fingerprint, not occurrences)
//   "sections"  "graphql" (http traces named "GraphQL ..."), "http" (the other http traces), "jobs"
//               (command), "rpc", "tasks", "websockets": trace counts; "systems": one
//               {"family", "label", "system"} per system and family of the stored calls, by
//               family (sql, redis, cache, datastore, messaging, rpc, http, then any other) and
//               then by system

#include <expected>
#include <string_view>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The counts of the whole store, or with a non-empty `service` of that service's traces, their
// calls and the issues seen in at least one of them. Fails only with SQLite errors (a system or
// family that is not text among them). Opens its own connection and changes nothing.
//
// The issues and traces are counted in key ranges of an index, each range a statement of its own
// that sees the store as of its own start, and the systems found a value at a time through an
// index (detail/count_walks.hpp, detail/distinct_seeks.hpp): no statement reads the whole store,
// and nothing holds one snapshot for the whole read, so a batch written meanwhile may show in some
// numbers and not in others, and in the ranges still to come but not in those counted.
[[nodiscard]] std::expected<json::Object, StoreError> counts(const StoreReader& reader, std::string_view service);

}  // namespace qb::store
