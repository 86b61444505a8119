// The console's route table, in its order of registration. Literal paths are matched before the
// one "{id}" pattern of the same shape, so "/api/traces/summary" and "/api/traces/overview" are
// never read as trace ids.

#include <utility>

#include "console/api_routes.hpp"
#include "console/grouped_routes.hpp"
#include "console/issue_routes.hpp"
#include "console/record_routes.hpp"
#include "console/router.hpp"
#include "console/static_files.hpp"
#include "console/trace_routes.hpp"
#include "console/trace_view_routes.hpp"

namespace qb::console {

// Moves the reader and the tracker into one immutable router that its holders share. `files` is a
// span, so nothing in this function keeps the listed files alive.
std::shared_ptr<const Router> build_router(store::StoreReader reader, protocol::ActivityTracker tracker,
                                           http::BlockingExecutor pool, bool check_host,
                                           std::span<const EmbeddedFile> files) {
  // The router picks a route by path alone and looks at the method afterwards, so a path may stand
  // here once: a second entry for it with another method would never be reached. Position does not
  // matter between a literal and an "{id}" pattern, as each kind has its own pass; that is why the
  // trace summary and overview may follow "/api/traces/{id}".
  std::vector<Route> routes = {
      {"/api/traces", RouteMethods::kGet, &handle_traces_list},
      {"/api/traces/{id}", RouteMethods::kGet, &handle_trace},
      {"/api/traces/{id}/related", RouteMethods::kGet, &handle_related},
      {"/api/snapshot/{id}", RouteMethods::kGet, &handle_snapshot},
      {"/api/counts", RouteMethods::kGet, &handle_counts},
      {"/api/search", RouteMethods::kGet, &search_schema},
      {"/api/logs", RouteMethods::kGet, &handle_logs},
      {"/api/calls", RouteMethods::kGet, &handle_calls},
      {"/api/calls/summary", RouteMethods::kGet, &handle_calls_summary},
      {"/api/mails", RouteMethods::kGet, &handle_mails},
      {"/api/values", RouteMethods::kGet, &handle_values},
      {"/api/issues", RouteMethods::kGet, &handle_issues},
      {"/api/issues/detail", RouteMethods::kGet, &handle_issue_detail},
      {"/api/services", RouteMethods::kGet, &handle_services},
      {"/api/store", RouteMethods::kDelete, &handle_clear_store},
      {"/api/endpoints", RouteMethods::kGet, &handle_endpoints},
      {"/api/endpoints/detail", RouteMethods::kGet, &handle_endpoint_detail},
      {"/api/tasks", RouteMethods::kGet, &handle_tasks},
      {"/api/websockets", RouteMethods::kGet, &handle_websockets},
      {"/api/graphql", RouteMethods::kGet, &handle_graphql},
      {"/api/graphql/detail", RouteMethods::kGet, &handle_graphql_detail},
      {"/api/jobs", RouteMethods::kGet, &handle_jobs},
      {"/api/rpc", RouteMethods::kGet, &handle_rpc},
      {"/api/traces/summary", RouteMethods::kGet, &handle_traces_summary},
      {"/api/traces/overview", RouteMethods::kGet, &handle_traces_overview},
  };
  // The router copies this state into each request it routes, so the reader sits behind a shared
  // pointer to const: the copies then refer to one reader.
  ConsoleState state{std::make_shared<const store::StoreReader>(std::move(reader)), pool, files};
  // Both fallbacks have the same function type, so swapping them would still compile, and unknown
  // /api/ paths would then go to the static files.
  return std::make_shared<const Router>(std::move(routes), &handle_api_fallback, &serve_static, std::move(state),
                                        std::move(tracker), check_host);
}

}  // namespace qb::console
