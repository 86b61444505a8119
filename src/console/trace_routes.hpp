#pragma once
// The trace routes of the console's API that read a list of traces or one document:
//
//   GET /api/traces                {"next": cursor or null, "traces": [TraceRow...]}: the page of a
//                                  search (q, before, limit) or, with ids=A,B,..., those traces
//                                  (next null; q and before not read)
//   GET /api/traces/{id}           the stored document text as it is; 404 when no trace has it
//
// An id of the wrong form (not 26 characters of 0-9 and A-Z) is 404 without a store read.

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_traces_list(RouteRequest request);
boost::asio::awaitable<Answer> handle_trace(RouteRequest request);

}  // namespace qb::console
