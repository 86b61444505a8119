#include "console/trace_routes.hpp"

#include <optional>
#include <utility>

#include "base/split.hpp"
#include "console/params.hpp"
#include "console/read_job.hpp"
#include "console/route_jobs.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/related_traces.hpp"
#include "store/read/snapshot.hpp"
#include "store/read/trace_doc.hpp"

namespace qb::console {
namespace {

// The pieces of "ids" between commas, in order, empty pieces dropped, each unchanged (no trimming,
// no change of case, duplicates kept: the store reads each trace once).
std::vector<std::string> requested_ids(const QueryMap& query) {
  std::vector<std::string> ids;
  if (const auto text = query_value(query, "ids")) {
    for (const std::string_view piece : base::split_nonempty(*text, ',')) ids.emplace_back(piece);
  }
  return ids;
}

}  // namespace

boost::asio::awaitable<Answer> handle_traces_list(RouteRequest request) {
  const std::int64_t limit = param_limit(request.query);
  std::vector<std::string> ids = requested_ids(request.query);
  if (!ids.empty()) {
    // Ids win: q and before are not read, so a search text the language rejects does not matter.
    auto body = [ids = std::move(ids), limit](const store::StoreReader& reader)
        -> std::expected<json::Value, store::StoreError> {
      auto rows = store::trace_rows(reader, ids, limit);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return cursor_list("traces", std::move(*rows), std::nullopt);
    };
    co_return co_await answer_job(request.state, std::move(body));
  }
  co_return co_await answer_page(request.state, "traces", &store::list_traces, param_search(request.query), limit,
                                 param_before(request.query));
}

boost::asio::awaitable<Answer> handle_trace(RouteRequest request) {
  if (!is_trace_id(request.segment)) co_return not_found();
  auto body = [id = std::move(request.segment)](const store::StoreReader& reader) {
    return store::trace_doc(reader, id);
  };
  auto doc = co_await read_job(request.state, std::move(body));
  if (!doc) co_return api_error(doc.error());
  if (!*doc) co_return not_found();
  co_return json_text(std::move(**doc));
}

boost::asio::awaitable<Answer> handle_related(RouteRequest request) {
  if (!is_trace_id(request.segment)) co_return not_found();
  auto body = [id = std::move(request.segment)](const store::StoreReader& reader) {
    return store::related_traces(reader, id);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

boost::asio::awaitable<Answer> handle_snapshot(RouteRequest request) {
  if (!is_trace_id(request.segment)) co_return not_found();
  // Exactly "1" keeps the values; "true", "01" or " 1" strip them like an absent flag.
  const bool values = query_value(request.query, "values") == "1";
  auto body = [id = std::move(request.segment), values](const store::StoreReader& reader) {
    return store::snapshot(reader, id, values);
  };
  co_return co_await answer_job(request.state, std::move(body));
}

}  // namespace qb::console
