/*
 * Binds each record page to its store read and picks the parameters that page reads. The pages
 * differ in the helper they use: answer_page also gets the before cursor, answer_list gets a
 * limit, and answer_object gets a single text.
 */
#include "console/record_routes.hpp"

#include "console/params.hpp"
#include "console/route_jobs.hpp"
#include "store/read/call_reads.hpp"
#include "store/read/completion_values.hpp"
#include "store/read/list_logs.hpp"
#include "store/read/list_mails.hpp"
#include "store/services/services_map.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_logs(RouteRequest request) {
  // A malformed before gives none, so the request is answered as if no cursor had been sent.
  co_return co_await answer_page(request.state, "logs", &store::list_logs, param_search(request.query),
                                 param_limit(request.query), param_before(request.query));
}

boost::asio::awaitable<Answer> handle_mails(RouteRequest request) {
  co_return co_await answer_page(request.state, "mails", &store::list_mails, param_search(request.query),
                                 param_limit(request.query), param_before(request.query));
}

boost::asio::awaitable<Answer> handle_calls(RouteRequest request) {
  co_return co_await answer_list(request.state, "calls", &store::call_groups, query_with_system(request.query),
                                 param_limit(request.query));
}

boost::asio::awaitable<Answer> handle_calls_summary(RouteRequest request) {
  // Builds the search text the same way as handle_calls, so equal q and system select by the same
  // text in both; limit is not read here.
  co_return co_await answer_object(request.state, &store::calls_summary, query_with_system(request.query));
}

boost::asio::awaitable<Answer> handle_services(RouteRequest request) {
  co_return co_await answer_object(request.state, &store::services_map, param_search(request.query));
}

boost::asio::awaitable<Answer> handle_values(RouteRequest request) {
  // The text argument carries the service name here, not a search; q is not read.
  co_return co_await answer_object(request.state, &store::completion_values, param_service(request.query));
}

}  // namespace qb::console
