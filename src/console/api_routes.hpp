#pragma once
// The console routes that read nothing of the store: the search-key schema and the answer for
// /api/ paths that no route takes.

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

// GET /api/search: the embedded search-key schema, byte for byte (its own key order and
// indentation), whatever the query string holds.
boost::asio::awaitable<Answer> search_schema(RouteRequest request);

// Every method of an /api/ path that no route takes: GET 404 {"error":"not found"}, any other
// method 405 {"error":"method not allowed"}.
boost::asio::awaitable<Answer> handle_api_fallback(RouteRequest request);

}  // namespace qb::console
