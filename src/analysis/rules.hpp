#pragma once
// The issue rules that find_issues runs, each a pure function of one trace (and the connection's
// thresholds) that returns its issues in its own fixed order. Groupings keep the order in which
// their first member appears in the trace; no order depends on hashing. Millisecond thresholds
// become microseconds through ms_to_micros (saturating), and a limit is reached when the measured
// value equals or passes it.

#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "protocol/hello.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis {

// N+1 queries, duplicate queries and slow queries among the trace's "sql" spans, grouped by
// connection alias and statement fingerprint. Per group: its "n+1" or "duplicates" issue, then its
// "slow-sql" issue.
[[nodiscard]] std::vector<protocol::Issue> query_rules(const protocol::Trace& trace,
                                                       const protocol::Thresholds& thresholds);
// The number of different code origins (attr_text of code.origin, "None" when missing).
[[nodiscard]] std::size_t distinct_origins(std::span<const protocol::Span* const> spans);

// query_rules' issues, then N+1s, duplicates and slow calls among the other outgoing calls, by
// family in the order http, redis, cache, datastore, rpc, messaging.
[[nodiscard]] std::vector<protocol::Issue> call_rules(const protocol::Trace& trace,
                                                      const protocol::Thresholds& thresholds);

// One "long-transaction" issue per transaction span (not a savepoint) that lasted the limit or more.
[[nodiscard]] std::vector<protocol::Issue> long_transaction_rule(const protocol::Trace& trace,
                                                                 const protocol::Thresholds& thresholds);
// HTTP calls, e-mails and task enqueues made while a database transaction was open, one
// "in-transaction" issue per (kind, culprit, transaction client). Parent cycles end the walk.
[[nodiscard]] std::vector<protocol::Issue> in_transaction_rule(const protocol::Trace& trace);
// For htmx requests: a redirect issue, then a whole-page issue, each when it applies.
[[nodiscard]] std::vector<protocol::Issue> htmx_rule(const protocol::Trace& trace);

// SELECTs without a row limit that returned at least large_result_rows rows, per fingerprint.
[[nodiscard]] std::vector<protocol::Issue> large_result_rule(const protocol::Trace& trace,
                                                             const protocol::Thresholds& thresholds);
// A "task" trace that waited queue_wait_ms or more for a worker: at most one issue.
[[nodiscard]] std::vector<protocol::Issue> queue_wait_rule(const protocol::Trace& trace,
                                                           const protocol::Thresholds& thresholds);
// Spans marked as blocking an event loop, per (kind, origin), when together they took 5 ms or more.
[[nodiscard]] std::vector<protocol::Issue> blocking_call_rule(const protocol::Trace& trace);
// The issue of one entry of the trace's `errors` (any JSON value).
[[nodiscard]] protocol::Issue error_rule(const json::Value& error);

}  // namespace qb::analysis
