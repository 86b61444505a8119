#include "console/issue_routes.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "console/params.hpp"
#include "console/read_job.hpp"
#include "console/route_jobs.hpp"
#include "store/read/issue_reads.hpp"

namespace qb::console {
namespace {

constexpr std::uint64_t kDetailBuckets = 40;
constexpr std::size_t kDetailTraces = 50;

}  // namespace

boost::asio::awaitable<Answer> handle_issues(RouteRequest request) {
  co_return co_await answer_list(request.state, "issues", &store::matching_issues, param_search(request.query),
                                 param_limit(request.query));
}

boost::asio::awaitable<Answer> handle_issue_detail(RouteRequest request) {
  // The search text is compiled before the issue is looked up: a malformed q is 400 even for a
  // fingerprint that no issue has.
  auto body = [fingerprint = std::string(query_value(request.query, "fingerprint").value_or("")),
               search = param_search(request.query)](const store::StoreReader& reader) {
    return store::issue_detail(reader, fingerprint, search, kDetailBuckets, kDetailTraces);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

}  // namespace qb::console
