/*
 * Splits a configured cloud URL into what an upload connection and its request need: TLS or not,
 * host, port, Host header text and request target. The parser works through views into the
 * caller's text, cutting off scheme, authority and path in turn, and copies the pieces into the
 * result only once they have passed; the first failed check returns a message quoting the URL.
 */
#include "sender/cloud_url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace qb::sender {
namespace {

constexpr std::string_view kUploadPath = "/v1/traces";

// Expects an IPv6 address without its brackets, as the parser stores it; the 16 bytes hold either
// address family.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool valid_port(std::string_view port) {
  // Capping the text at five digits before std::stoi means it can't throw: 99999 still fits an int
  // and then fails the range check.
  if (port.empty() || port.size() > 5 || !base::all_ascii_digits(port)) {
    return false;
  }
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

std::expected<CloudUrl, std::string> parse_cloud_url(std::string_view url) {
  CloudUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.tls = false;
    rest = url.substr(7);
  } else {
    return std::unexpected(fmt::format("cloud URL {} is neither http:// nor https://", url));
  }

  // With no delimiter this is npos, so the authority is everything left and the path is empty.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("cloud URL {} has no usable host", url));
  }

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("cloud URL {} has no usable host", url));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(fmt::format("cloud URL {} has no usable host", url));
      port = after.substr(1);
      if (!valid_port(port)) return std::unexpected(fmt::format("cloud URL {} has a bad port", url));
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!valid_port(port)) return std::unexpected(fmt::format("cloud URL {} has a bad port", url));
    }
  }
  if (host.empty()) return std::unexpected(fmt::format("cloud URL {} has no usable host", url));

  out.host = std::string(host);
  // Empty here means no colon was written, since "host:" has already failed valid_port.
  out.port = port.empty() ? std::string(out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  out.host_is_address = is_ip_literal(out.host);
  // "{url}/v1/traces" as text: whatever follows the authority is the prefix of the path.
  out.target = path.empty() || path.front() == '/' ? fmt::format("{}{}", path, kUploadPath)
                                                     : fmt::format("/{}{}", path, kUploadPath);
  return out;
}

}  // namespace qb::sender
