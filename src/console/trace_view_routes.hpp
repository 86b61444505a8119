#pragma once
// The console's views over many traces at once:
//
//   GET /api/counts              the navigation's counts (issues, errors, traces per section, call
//                                systems), of one service or (service absent or empty) of all
//   GET /api/traces/summary      statistics, 40-bucket series, slowest, recent and issues of the
//                                traces matching q, with "query"; 404 when none matches
//   GET /api/traces/overview     statistics over a range ending now, 60-bucket series, kinds and the
//                                slowest and failing groups; group=operation (the default) or
//                                endpoint, anything else 400 before q is read; 200 also when empty
//   GET /api/endpoints/detail    the summary of one endpoint: method (GET when absent, any case),
//                                route, service; 404 when no such traces
//   GET /api/graphql/detail      the summary of one GraphQL operation (and service) with its type,
//                                name, document and resolvers; 404 when no such traces

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_counts(RouteRequest request);
boost::asio::awaitable<Answer> handle_traces_summary(RouteRequest request);
boost::asio::awaitable<Answer> handle_traces_overview(RouteRequest request);
boost::asio::awaitable<Answer> handle_endpoint_detail(RouteRequest request);
boost::asio::awaitable<Answer> handle_graphql_detail(RouteRequest request);

}  // namespace qb::console
