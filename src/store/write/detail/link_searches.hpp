#pragma once
// The searches that complete a link when the second trace of a pair is written; apart from the
// writer so that a test can check that they stay index searches.

#include <string_view>

namespace qb::store::detail {

// Either side of a pair may be the trace just written. One arm per side, so that each starts from
// the trace's own rows through a trace_id index: a single "run = ?1 OR enqueue = ?1" condition makes
// SQLite scan every run of the store for every trace written. The arms are disjoint, and being one
// statement, the NOT EXISTS test sees the links as they were before it, as a single join would.
// The pairs found are inserted after the search has ended (add_links in links.cpp).
inline constexpr std::string_view kLinkRuns =
    "SELECT run.trace_id, 'enqueued_by', enqueue.trace_id, enqueue.span_id\n"
    "FROM task_runs run JOIN task_enqueues enqueue ON enqueue.task_id = run.task_id\n"
    "WHERE run.trace_id = ?1\n"
    "AND NOT EXISTS (SELECT 1 FROM links WHERE trace_id = run.trace_id AND kind = 'enqueued_by')\n"
    "UNION ALL\n"
    "SELECT run.trace_id, 'enqueued_by', enqueue.trace_id, enqueue.span_id\n"
    "FROM task_enqueues enqueue JOIN task_runs run ON run.task_id = enqueue.task_id\n"
    "WHERE enqueue.trace_id = ?1 AND run.trace_id <> ?1\n"
    "AND NOT EXISTS (SELECT 1 FROM links WHERE trace_id = run.trace_id AND kind = 'enqueued_by')";

// The callers of the trace just written, through its 'in' row. (The calls it made itself are
// matched by kWaitingCallees.)
inline constexpr std::string_view kLinkCallers =
    "SELECT callee.trace_id, 'called_by', caller.trace_id, caller.span_id\n"
    "FROM w3c callee JOIN w3c caller ON caller.w3c_trace = callee.w3c_trace AND caller.w3c_span = callee.w3c_span\n"
    "WHERE callee.trace_id = ?1 AND callee.side = 'in' AND caller.side = 'out'\n"
    "AND NOT EXISTS (SELECT 1 FROM links WHERE trace_id = callee.trace_id AND kind = 'called_by')";

// The traces still without a caller that one W3C span id of the trace just written (?3) called, in
// the order of their rows. Asked once per distinct span id of the trace's 'out' rows, not once per
// row: the index finds every row of an id, the trace's own included, so spans that all carry one
// id would otherwise make each search read all of them.
inline constexpr std::string_view kWaitingCallees =
    "SELECT callee.trace_id FROM w3c callee\n"
    "WHERE callee.w3c_trace = ?1 AND callee.w3c_span = ?2 AND callee.side = 'in' AND callee.trace_id <> ?3\n"
    "AND NOT EXISTS (SELECT 1 FROM links WHERE trace_id = callee.trace_id AND kind = 'called_by')\n"
    "ORDER BY callee.rowid";

}  // namespace qb::store::detail
