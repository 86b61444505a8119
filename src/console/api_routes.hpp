#pragma once
// The console routes about the API and the store as a whole: the search-key schema, clearing the
// store (the console's one write), and the answer for /api/ paths that no route takes.

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

// GET /api/search: the embedded search-key schema, byte for byte (its own key order and
// indentation), whatever the query string holds.
boost::asio::awaitable<Answer> search_schema(RouteRequest request);

// DELETE /api/store: empties every table of the store but its meta table, in one transaction,
// answering {"deleted": the number of traces it held}. While another connection writes, it waits
// up to the store's busy time-out on the blocking pool (no I/O thread waits), then answers 500.
boost::asio::awaitable<Answer> handle_clear_store(RouteRequest request);

// Every method of an /api/ path that no route takes: GET 404 {"error":"not found"}, any other
// method 405 {"error":"method not allowed"}.
boost::asio::awaitable<Answer> handle_api_fallback(RouteRequest request);

}  // namespace qb::console
