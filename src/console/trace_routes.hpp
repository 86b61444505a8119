#pragma once
// The trace routes of the console's API that read traces by id or as a list:
//
//   GET /api/traces                {"next": cursor or null, "traces": [TraceRow...]}: the page of a
//                                  search (q, before, limit) or, with ids=A,B,..., those traces
//                                  (next null; q and before not read)
//   GET /api/traces/{id}           the stored document text as it is; 404 when no trace has it
//   GET /api/traces/{id}/related   the traces linked to it and from it; 200 with nulls and empty
//                                  lists for a trace without links or no such trace
//   GET /api/snapshot/{id}         the trace with its related traces in one object, values stripped
//                                  unless values=1; 404 when no trace has it
//
// An id of the wrong form (not 26 characters of 0-9 and A-Z) is 404 without a store read.

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_traces_list(RouteRequest request);
boost::asio::awaitable<Answer> handle_trace(RouteRequest request);
boost::asio::awaitable<Answer> handle_related(RouteRequest request);
boost::asio::awaitable<Answer> handle_snapshot(RouteRequest request);

}  // namespace qb::console
