#pragma once
// Links between the traces of one piece of work: a task run to the trace that enqueued it
// ("enqueued_by", by task id) and a service's request to the trace of the service that called it
// ("called_by", by W3C trace context). Either trace of a pair may arrive first: each write looks for
// the other side in both directions, so the link appears when the second of the two is written,
// whether the agent or an SDK wrote the first. A trace that already has a link of that kind gets
// no second one from a later trace.

#include <expected>

#include "protocol/trace.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// Records the trace's task enqueues (spans "task.enqueue" with a truthy "task.id") and, for a task
// run without an "enqueued_by" link of its own, the run by task id; then links every run to every
// enqueue of its task id where either belongs to this trace.
[[nodiscard]] std::expected<void, StoreError> write_task_links(sqlite::Connection& connection, const protocol::Trace& trace);

// Records the trace's W3C ids (when it has a "w3c.trace_id"): the caller's span as an 'in' row, and
// each span that carried the W3C trace on as an 'out' row with the peer it reached; then links a
// called trace to its caller's span where either side belongs to this trace.
[[nodiscard]] std::expected<void, StoreError> write_w3c_links(sqlite::Connection& connection, const protocol::Trace& trace);

}  // namespace qb::store
