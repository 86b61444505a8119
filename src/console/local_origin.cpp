/*
 * Decides whether a browser origin or a Host value names this machine, and adds the cross-origin
 * headers to an answer. The origin check compares exact text, case included, while the host check
 * lowers the case and lets the address parser judge numeric forms. Both take off an optional port
 * first.
 */
#include "console/local_origin.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"

namespace qb::console {
namespace {

namespace bhttp = boost::beast::http;

// The leading dot matters: "app.localhost" passes, "mylocalhost" does not.
bool ends_with_localhost(std::string_view host) { return host.ends_with(".localhost"); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Without the cast, a byte above 127 could reach std::tolower as a negative value, which is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool is_local_origin(std::string_view origin) {
  if (origin.size() < 7) return false;
  std::string_view host;
  if (origin.starts_with("http://")) {
    host = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    host = origin.substr(8);
  } else {
    return false;
  }
  // For "[::1]" without a port the last colon lies inside the brackets and "1]" follows it, which
  // is not all digits, so the host stays whole.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && base::all_ascii_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  return host == "[::1]" || host == "localhost" || host == "127.0.0.1" || ends_with_localhost(host);
}

void cors_layer(const std::optional<std::string>& origin, bool was_get, bhttp::response<http::PayloadBody>& response) {
  if (!origin || !was_get || !base::all_visible_ascii(*origin) || !is_local_origin(*origin)) return;
  response.set(bhttp::field::access_control_allow_origin, *origin);
  response.set(bhttp::field::vary, "Origin");
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = name.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && base::all_ascii_digits(after.substr(1)))) return false;
    // For "[::1]:8765" close is 4, so three characters from index 1 give "::1", the form
    // make_address reads.
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!base::all_ascii_digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  const std::string lower = ascii_lower(name);
  if (lower == "localhost" || ends_with_localhost(lower)) return true;
  boost::system::error_code ec;
  // A name that is no address, or an empty one, sets ec instead of throwing, and the host is
  // refused.
  const auto address = boost::asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

}  // namespace qb::console
