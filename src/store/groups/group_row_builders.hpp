#pragma once
// The row builders of the six grouped pages: each condenses one group of trace rows into one
// GroupRow, its identity (the key text, on some pages a column of its first row) and counts and
// duration statistics over all of its rows.
//
// Every builder sets the common keys:
//   p50, p95      percentiles of the durations (trace_stats' rule: index min(n - 1, trunc(n x q)))
//   total         their sum, wrapping in signed 64-bit arithmetic
//   avg_queries   round_1 of the mean of queries
//   with_issues   rows whose issues is not 0
//   last_seen     the greatest start
//   runs / calls  the number of rows
// and those of its page:
//   tasks       failures, retries (state "FAILURE", "RETRY"), queues (distinct, sorted), system
//               (the first row's when truthy, else "celery"), task, wait_p50, wait_p95 (over the
//               integer waits; null when there are none)
//   graphql     errors (status "error"), name and type (the first row's), operation
//   endpoints   errors (status "error" or http_status >= 500), graphql_operations (how many distinct
//               operation texts), method and route (the two parts of the key)
//   websockets  connections, received, disconnects and delivered (every other event, null
//               included), errors, paths (distinct, sorted), consumer
//   jobs        failures (status "error"), job, source (the first row's)
//   rpc         failures (status "error"), rpc, system (the first row's, null stays null)
//
// Numbers are read by the integer-value rule (an integer within the signed 64-bit range, else 0);
// a member the row lacks reads as null. A builder cannot fail; it needs a non-empty group.

#include <memory>

#include "store/groups/page_group.hpp"
#include "store/groups/row_groups.hpp"

namespace qb::store {

// The row of a group whose rows are at hand.
[[nodiscard]] GroupRow task_group_row(const PageGroup& group);
[[nodiscard]] GroupRow graphql_group_row(const PageGroup& group);
[[nodiscard]] GroupRow endpoint_group_row(const PageGroup& group);
[[nodiscard]] GroupRow websocket_group_row(const PageGroup& group);
[[nodiscard]] GroupRow job_group_row(const PageGroup& group);
[[nodiscard]] GroupRow rpc_group_row(const PageGroup& group);

// The same rows, built from rows added one at a time and in any order (RowGroups), for pages that
// do not hold them.
[[nodiscard]] std::unique_ptr<GroupAccumulator> task_row_accumulator();
[[nodiscard]] std::unique_ptr<GroupAccumulator> graphql_row_accumulator();
[[nodiscard]] std::unique_ptr<GroupAccumulator> endpoint_row_accumulator();
[[nodiscard]] std::unique_ptr<GroupAccumulator> websocket_row_accumulator();
[[nodiscard]] std::unique_ptr<GroupAccumulator> job_row_accumulator();
[[nodiscard]] std::unique_ptr<GroupAccumulator> rpc_row_accumulator();

}  // namespace qb::store
