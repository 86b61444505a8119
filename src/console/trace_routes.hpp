#pragma once
// The trace routes of the console's API that read trace lists and documents:
//
//   GET /api/traces       {"next": cursor or null, "traces": [TraceRow...]}: the page of a search
//                         (q, before, limit) or, with ids=A,B,..., those traces (next null)
//   GET /api/traces/{id}  the stored document text as it is; 404 for an id of the wrong form or
//                         one no trace has

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_traces_list(RouteRequest request);
boost::asio::awaitable<Answer> handle_trace(RouteRequest request);

}  // namespace qb::console
