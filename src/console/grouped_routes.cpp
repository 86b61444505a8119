/*
 * Answers the six grouped pages through one shared coroutine. Each public handler supplies just
 * its page name and the store function that builds the rows; the shared body reads the search text
 * and the limit from the query and passes them on to answer_list with the request's state. A new
 * grouped page therefore needs a page function of the same signature and a one-line handler.
 */
#include "console/grouped_routes.hpp"

#include <string_view>
#include <utility>

#include "console/params.hpp"
#include "console/route_jobs.hpp"
#include "store/groups/grouped_pages.hpp"

namespace qb::console {
namespace {

// Every grouped page: q and limit only (before, service and system are not read).
boost::asio::awaitable<Answer> handle_grouped_page(RouteRequest request, std::string_view page_name,
                                                   store::PageFunction page) {
  // These readers do not fail: without parameters the search text is empty and the limit is 100.
  co_return co_await answer_list(request.state, page_name, page, param_search(request.query),
                                 param_limit(request.query));
}

}  // namespace

boost::asio::awaitable<Answer> handle_endpoints(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "endpoints", &store::endpoints_page);
}
boost::asio::awaitable<Answer> handle_tasks(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "tasks", &store::tasks_page);
}
boost::asio::awaitable<Answer> handle_websockets(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "websockets", &store::websockets_page);
}
boost::asio::awaitable<Answer> handle_graphql(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "graphql", &store::graphql_page);
}
boost::asio::awaitable<Answer> handle_jobs(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "jobs", &store::jobs_page);
}
boost::asio::awaitable<Answer> handle_rpc(RouteRequest request) {
  co_return co_await handle_grouped_page(std::move(request), "rpc", &store::rpc_page);
}

}  // namespace qb::console
