#pragma once
// The console's pages of what traces recorded, and its search box's suggestions:
//
//   GET /api/logs            {"logs": [LogRow...], "next": cursor or null}: log records matching q
//                            (the logs page's keys), newest first, at most limit, older than before
//   GET /api/mails           {"mails": [MailRow...], "next": cursor or null}: the same over mails
//   GET /api/calls           {"calls": [CallGroup...]}: outgoing calls matching q and system,
//                            grouped by call key, heaviest total first, at most limit
//   GET /api/calls/summary   the summary of every call matching q and system
//   GET /api/services        the services map (apps, links, edges, services) of the traces
//                            matching q (the services pages' keys)
//   GET /api/values          the search box's values, of one service or (absent or empty) of all
//
// `system` folds into the calls routes' search text as system:"<system>" before q.

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_logs(RouteRequest request);
boost::asio::awaitable<Answer> handle_mails(RouteRequest request);
boost::asio::awaitable<Answer> handle_calls(RouteRequest request);
boost::asio::awaitable<Answer> handle_calls_summary(RouteRequest request);
boost::asio::awaitable<Answer> handle_services(RouteRequest request);
boost::asio::awaitable<Answer> handle_values(RouteRequest request);

}  // namespace qb::console
