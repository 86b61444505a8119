#include "console/trace_routes.hpp"

#include <optional>
#include <utility>

#include "base/split.hpp"
#include "console/params.hpp"
#include "console/read_job.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/trace_doc.hpp"

namespace qb::console {
namespace {

json::Value trace_list(std::vector<json::Value> traces, std::optional<std::int64_t> next) {
  json::Object out;
  out.set("next", next ? json::Value(*next) : json::Value(nullptr));
  out.set("traces", json::Value(std::move(traces)));
  return json::Value(std::move(out));
}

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

  std::expected<json::Value, ApiError> listed;
  if (!ids.empty()) {
    // Ids win: q and before are not read, so a search text the language rejects does not matter.
    auto body = [ids = std::move(ids), limit](const store::StoreReader& reader)
        -> std::expected<json::Value, store::StoreError> {
      auto rows = store::trace_rows(reader, ids, limit);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return trace_list(store::rows_to_values(std::move(*rows)), std::nullopt);
    };
    listed = co_await read_job(request.state, std::move(body));
  } else {
    auto body = [search = param_search(request.query), limit, before = param_before(request.query)](
                    const store::StoreReader& reader) -> std::expected<json::Value, store::StoreError> {
      auto page = store::list_traces(reader, search, limit, before);
      if (!page) return std::unexpected(std::move(page.error()));
      return trace_list(store::rows_to_values(std::move(page->rows)), page->next);
    };
    listed = co_await read_job(request.state, std::move(body));
  }
  if (!listed) co_return api_error(listed.error());
  co_return json_ok(*listed);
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

}  // namespace qb::console
