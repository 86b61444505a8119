#pragma once
// Who may read the console's answers from a browser. The console checks no credentials: it is
// reached only through the address it listens on. Two rules follow from that:
//
// - Pages of other local origins (a dev server on localhost:5173, app.localhost) may read the API
//   with GET: their Origin is echoed in Access-Control-Allow-Origin.
// - While the console listens on a loopback address, a request must name a loopback host. Without
//   this, any web page the user opens could point its own host name at 127.0.0.1 (DNS rebinding)
//   and then read every stored trace, SQL parameters and local variables included, or empty the
//   store.

#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/payload_body.hpp"

namespace qb::console {

// True for "http://" or "https://" followed by exactly "localhost", "127.0.0.1", "[::1]" or a
// name ending in ".localhost", with an optional ":digits" port; case counts, nothing may follow.
[[nodiscard]] bool is_local_origin(std::string_view origin);

// The local-origin layer's part after the request ran: when the request was a GET with an Origin
// that is visible ASCII (tab and 32..126) and local, sets Access-Control-Allow-Origin to it
// exactly and Vary to "Origin"; otherwise leaves the response as it is.
void cors_layer(const std::optional<std::string>& origin, bool was_get,
                boost::beast::http::response<http::PayloadBody>& response);

// True when the Host header's value, port aside, is "localhost", a name ending in ".localhost"
// (either in any case), an IPv4 address in 127.0.0.0/8 or the IPv6 loopback in brackets.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace qb::console
