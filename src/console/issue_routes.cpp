#include "console/issue_routes.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "console/params.hpp"
#include "console/read_job.hpp"
#include "store/read/issue_reads.hpp"

namespace qb::console {
namespace {

constexpr std::uint64_t kDetailBuckets = 40;
constexpr std::size_t kDetailTraces = 50;

}  // namespace

boost::asio::awaitable<Answer> handle_issues(RouteRequest request) {
  auto body = [search = param_search(request.query), limit = param_limit(request.query)](
                  const store::StoreReader& reader) -> std::expected<json::Value, store::StoreError> {
    auto rows = store::matching_issues(reader, search, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json::Object out;
    out.set("issues", json::Value(store::rows_to_values(std::move(*rows))));
    return json::Value(std::move(out));
  };
  auto issues = co_await read_job(request.state, std::move(body));
  if (!issues) co_return api_error(issues.error());
  co_return json_ok(*issues);
}

boost::asio::awaitable<Answer> handle_issue_detail(RouteRequest request) {
  const auto fingerprint = query_value(request.query, "fingerprint");
  auto body = [fingerprint = std::string(fingerprint.value_or("")), search = param_search(request.query)](
                  const store::StoreReader& reader) -> std::expected<std::optional<json::Value>, store::StoreError> {
    auto issue = store::issue_detail(reader, fingerprint, search, kDetailBuckets, kDetailTraces);
    if (!issue) return std::unexpected(std::move(issue.error()));
    if (!*issue) return std::nullopt;
    return json::Value(std::move(**issue));
  };
  auto detail = co_await read_job(request.state, std::move(body));
  if (!detail) co_return api_error(detail.error());
  co_return json_or_not_found(*detail);
}

}  // namespace qb::console
