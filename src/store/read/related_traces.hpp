#pragma once
// The traces one trace points at and the traces that point at it, through the `links` table: a
// task run at the trace that enqueued it, a websocket event at its connection, a delivered message
// at the trace that sent it, a service's trace at the trace of the service that called it. The
// console's related route and snapshots, and the MCP tool that reads a trace, show them.
//
//   key                 link kind      side      value
//   "called_by"         called_by      own       TraceRow or null
//   "calls"             called_by      incoming  TraceRows, oldest first
//   "connection"        connection     own       TraceRow or null
//   "connection_events" connection     incoming  TraceRows, oldest first
//   "delivered"         sent_by        incoming  TraceRows, oldest first
//   "enqueued"          enqueued_by    incoming  TraceRows, oldest first
//   "enqueued_by"       enqueued_by    own       TraceRow or null
//   "sent_by"           sent_by        own       TraceRow or null
//   "via"               every kind     incoming  {linking trace id: the span of this trace it hangs from}
//
// A link is the trace's own when the trace holds it (a link from a trace to itself is only that);
// incoming when another trace holds it.

#include <expected>
#include <string_view>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The related-traces answer of the trace with this id (an unknown id has no links: every single
// key null, every list empty, "via" empty). A single key is the linked trace with the latest start
// when there are several; a list holds the 100 linking traces with the latest start, oldest first.
// A linked trace no longer stored is left out (a single key is then null). Fails only with SQLite
// errors, a links value that is not text among them; nothing partial is returned. Opens its own
// connection and changes nothing.
[[nodiscard]] std::expected<json::Object, StoreError> related_traces(const StoreReader& reader, std::string_view id);

// The same on the caller's connection, for snapshots.
[[nodiscard]] std::expected<json::Object, StoreError> related_traces(sqlite::Connection& connection,
                                                                     std::string_view id);

}  // namespace qb::store
