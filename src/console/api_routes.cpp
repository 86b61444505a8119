/*
 * Answers the schema and fallback routes directly in their coroutines, while clearing the store is
 * passed to answer_job as a callable that takes the StoreReader.
 */
#include "console/api_routes.hpp"

#include "console/read_job.hpp"
#include "store/read/clear_store.hpp"
#include "store/search/search_schema.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> search_schema(RouteRequest /*request*/) {
  co_return json_text(std::string(store::search_schema_text()));
}

boost::asio::awaitable<Answer> handle_clear_store(RouteRequest request) {
  auto body = [](const store::StoreReader& reader) -> std::expected<json::Value, store::StoreError> {
    auto deleted = store::clear_store(reader);
    // The store's error goes back to answer_job as it is, so no answer is built here.
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    json::Object out;
    out.set("deleted", json::Value(*deleted));
    return json::Value(std::move(out));
  };
  co_return co_await answer_job(request.state, std::move(body));
}

boost::asio::awaitable<Answer> handle_api_fallback(RouteRequest request) {
  // Only GET gets the 404: a HEAD for the same unknown path falls through to 405.
  if (request.method == boost::beast::http::verb::get) co_return not_found();
  co_return api_error(ApiError{405, "method not allowed"});
}

}  // namespace qb::console
