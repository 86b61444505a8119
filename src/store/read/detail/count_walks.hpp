#pragma once
// The counts beside the console's navigation (counts.hpp), read in key ranges (key_ranges.hpp),
// each range a statement of its own that sees the store as of its own start, where the plain
// statements read every issue, every trace of the store or of a service, and every call of a
// service's traces in one statement each. Their answers are the plain statements':
//
//   issues  SELECT kind, COUNT(*) FROM issues WHERE ?1 IS NULL OR fingerprint IN (SELECT
//           issue_traces.fingerprint FROM issue_traces JOIN traces ON traces.id =
//           issue_traces.trace_id WHERE traces.service = ?1) GROUP BY kind
//   traces  SELECT kind, COUNT(*) FROM traces WHERE ?1 IS NULL OR service = ?1 GROUP BY kind, and
//           SELECT COUNT(*) FROM traces WHERE kind = 'http' AND name LIKE 'GraphQL %' AND
//           (?1 IS NULL OR service = ?1)
//
// A kind that is not text fails as those statements fail, with `step` naming them. Nothing (the
// caller runs the statements) for what only another writer of the file stores: a fingerprint or a
// trace kind that is not text, a trace without an id; nor when the store lacks an index they walk.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/detail/distinct_seeks.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

using KindCounts = std::map<std::string, std::int64_t, std::less<>>;

// The issues of every kind, or with a service only those seen in one of its traces (found issue by
// issue in the ranges of its traces, stopping at the first of the service).
[[nodiscard]] std::expected<std::optional<KindCounts>, StoreError> count_issue_kinds(sqlite::Connection& connection,
                                                                                     std::optional<std::string_view> service,
                                                                                     std::string_view step);

struct TraceCounts {
  KindCounts by_kind;
  std::int64_t graphql = 0;
};
// The traces of every kind and the GraphQL ones among them, of the whole store or of a service, in
// one walk of the start times.
[[nodiscard]] std::expected<std::optional<TraceCounts>, StoreError> count_trace_kinds(
    sqlite::Connection& connection, std::optional<std::string_view> service, std::string_view step);

// Of `pairs`, the (system, family) pairs of the calls of the whole store (their seeks), those that
// the calls of one service's traces have, in their order: each looked for in the ranges of the
// service's traces, by calls_system, until every one is found or the traces end.
[[nodiscard]] std::expected<std::optional<std::vector<TextTuple>>, StoreError> service_call_systems(
    sqlite::Connection& connection, std::string_view service, std::vector<TextTuple> pairs);

}  // namespace qb::store::detail
