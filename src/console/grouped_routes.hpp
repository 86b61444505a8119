#pragma once
// The six grouped pages of the console's API, one handler body for all: the stored traces that
// match q (each page's own search keys), grouped by kind of work, largest total first, at most
// limit rows, as {page name: [GroupRow...]}.
//
//   GET /api/endpoints    {"endpoints": [...]}    one row per HTTP method and route
//   GET /api/tasks        {"tasks": [...]}        one row per task name
//   GET /api/websockets   {"websockets": [...]}   one row per websocket consumer
//   GET /api/graphql      {"graphql": [...]}      one row per GraphQL operation
//   GET /api/jobs         {"jobs": [...]}         one row per command
//   GET /api/rpc          {"rpc": [...]}          one row per RPC method

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_endpoints(RouteRequest request);
boost::asio::awaitable<Answer> handle_tasks(RouteRequest request);
boost::asio::awaitable<Answer> handle_websockets(RouteRequest request);
boost::asio::awaitable<Answer> handle_graphql(RouteRequest request);
boost::asio::awaitable<Answer> handle_jobs(RouteRequest request);
boost::asio::awaitable<Answer> handle_rpc(RouteRequest request);

}  // namespace qb::console
