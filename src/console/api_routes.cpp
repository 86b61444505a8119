#include "console/api_routes.hpp"

#include "store/search/search_schema.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> search_schema(RouteRequest /*request*/) {
  co_return json_text(std::string(store::search_schema_text()));
}

boost::asio::awaitable<Answer> handle_api_fallback(RouteRequest request) {
  if (request.method == boost::beast::http::verb::get) co_return not_found();
  co_return api_error(ApiError{405, "method not allowed"});
}

}  // namespace qb::console
