/*
 * Turns the query of each aggregate view into plain values and hands them, with the store function
 * to call, to answer_object or answer_job, whose awaited Answer is the handler's result. The
 * handlers share no state: each closure owns its copies of the parameters, and the bucket counts
 * are fixed here, not taken from the request. handle_traces_overview also checks a parameter
 * itself, before any job is made.
 */
#include "console/trace_view_routes.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "console/params.hpp"
#include "console/read_job.hpp"
#include "console/route_jobs.hpp"
#include "store/groups/graphql_detail.hpp"
#include "store/groups/trace_summaries.hpp"
#include "store/groups/traces_overview.hpp"
#include "store/read/counts.hpp"

namespace qb::console {
namespace {

constexpr std::uint64_t kDetailBuckets = 40;
constexpr std::uint64_t kOverviewBuckets = 60;

// The fallback applies only when the parameter is missing: "method=" yields the empty text, not
// "GET". Returning an owning string lets a job's closure keep the text without pointing into the
// query.
std::string text_or(const QueryMap& query, std::string_view name, std::string_view absent) {
  return std::string(query_value(query, name).value_or(absent));
}

}  // namespace

boost::asio::awaitable<Answer> handle_counts(RouteRequest request) {
  co_return co_await answer_object(request.state, &store::counts, param_service(request.query));
}

boost::asio::awaitable<Answer> handle_traces_summary(RouteRequest request) {
  auto body = [search = param_search(request.query)](const store::StoreReader& reader) {
    return store::search_summary(reader, search, kDetailBuckets);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

boost::asio::awaitable<Answer> handle_traces_overview(RouteRequest request) {
  std::string group = text_or(request.query, "group", "operation");
  // Refused before the search text is read: a malformed q does not change this answer.
  if (group != "operation" && group != "endpoint") {
    // The match is exact, so "Operation" and a present but empty "group=" end here too; only a
    // missing group becomes "operation".
    co_return api_error(ApiError{400, "group must be operation or endpoint"});
  }
  auto body = [search = param_search(request.query), group = std::move(group)](const store::StoreReader& reader) {
    return store::traces_overview(reader, search, kOverviewBuckets, group);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

boost::asio::awaitable<Answer> handle_endpoint_detail(RouteRequest request) {
  // A present method is handed on as it is, the empty text included; the store compares it in
  // upper case.
  auto body = [method = text_or(request.query, "method", "GET"), route = text_or(request.query, "route", ""),
               service = param_service(request.query)](const store::StoreReader& reader) {
    // A missing route arrives as empty text and is not refused here; the store's lookup decides
    // the answer.
    return store::endpoint_detail(reader, method, route, service, kDetailBuckets);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

boost::asio::awaitable<Answer> handle_graphql_detail(RouteRequest request) {
  auto body = [operation = text_or(request.query, "operation", ""),
               service = param_service(request.query)](const store::StoreReader& reader) {
    return store::graphql_detail(reader, operation, service, kDetailBuckets);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

}  // namespace qb::console
