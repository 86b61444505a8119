// The console's route table, in its order of registration. Routes whose store reads the program
// does not have yet are not registered: their paths reach the /api/ catch-all and answer 404.

#include <utility>

#include "console/api_routes.hpp"
#include "console/issue_routes.hpp"
#include "console/router.hpp"
#include "console/static_files.hpp"
#include "console/trace_routes.hpp"

namespace qb::console {

std::shared_ptr<const Router> build_router(store::StoreReader reader, protocol::ActivityTracker tracker,
                                           http::BlockingExecutor pool, bool check_host) {
  std::vector<Route> routes = {
      {"/api/traces", RouteMethods::kGet, &handle_traces_list},
      {"/api/traces/{id}", RouteMethods::kGet, &handle_trace},
      {"/api/search", RouteMethods::kGet, &search_schema},
      {"/api/issues", RouteMethods::kGet, &handle_issues},
      {"/api/issues/detail", RouteMethods::kGet, &handle_issue_detail},
  };
  ConsoleState state{std::make_shared<const store::StoreReader>(std::move(reader)), pool, console_files()};
  return std::make_shared<const Router>(std::move(routes), &handle_api_fallback, &serve_static, std::move(state),
                                        std::move(tracker), check_host);
}

}  // namespace qb::console
