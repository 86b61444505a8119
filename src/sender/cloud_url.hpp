#pragma once
// The upload endpoint, taken apart once at start: "{url}/v1/traces" where url is
// "http://" or "https://", a host (a name, an IPv4 address or a bracketed IPv6 address), an
// optional ":port" and an optional path prefix.

#include <expected>
#include <string>
#include <string_view>

namespace qb::sender {

struct CloudUrl {
  bool tls = true;
  std::string host;         // without brackets: what to resolve and what the certificate must name
  std::string port;         // "443" or "80" unless given
  std::string target;       // path prefix + "/v1/traces"
  std::string host_header;  // host as written, with ":port" only when one was written
  bool host_is_address = false;  // an IP literal: no SNI (TLS names only host names)

  friend bool operator==(const CloudUrl&, const CloudUrl&) = default;
};

// Why a URL cannot be used, one line; the key is not part of it, the URL is.
[[nodiscard]] std::expected<CloudUrl, std::string> parse_cloud_url(std::string_view url);

}  // namespace qb::sender
