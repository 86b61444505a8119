#include "analysis/otel/client_url.hpp"

#include <algorithm>

#include "analysis/patterns.hpp"
#include "analysis/otel/int_text.hpp"
#include "base/regex.hpp"

namespace qb::analysis::otel {
namespace {

constexpr std::string_view kSchemeEnd = "://";

// Fixed pattern, compiled on first use and then shared read-only by every thread.
const base::Regex& secret_name() {
  static const base::Regex regex =
      patterns::compile_fixed("(?i)pass(word|wd)?|secret|token|api_?key|auth|cookie|session|csrf|signature|private");
  return regex;
}

// Where the scheme's "://" stands, or npos when the URL has no scheme part. The "://" is the
// scheme's only when no "/", "?", "#" or "@" comes before it: in "user:pw@host/?next=http://x" it
// belongs to the query, and taking all before it as the scheme would store the password and every
// query value unmasked.
std::size_t scheme_end(std::string_view url) {
  const auto end = url.find(kSchemeEnd);
  if (end == std::string_view::npos) return end;
  if (url.substr(0, end).find_first_of("/?#@") != std::string_view::npos) return std::string_view::npos;
  return end;
}

// The text after the authority's last "@": user name and password never reach the store.
std::string_view strip_user_info(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

UrlParts cut_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (const auto end = scheme_end(url); end != std::string_view::npos) {
    parts.scheme = url.substr(0, end);
    rest = url.substr(end + kSchemeEnd.size());
  }
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  parts.host_part = strip_user_info(rest.substr(0, authority_end));
  const std::string_view after = rest.substr(authority_end);
  parts.path = after.substr(0, std::min(after.find_first_of("?#"), after.size()));
  return parts;
}

HostPort split_host_port(std::string_view host_part) {
  // A bare bracketed IPv6 address: its colons are inside the address, and the scheme's default
  // port applies.
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') return {host_part, std::nullopt};
  const auto colon = host_part.rfind(':');
  if (colon == std::string_view::npos) return {host_part, std::nullopt};
  const std::string_view host = host_part.substr(0, colon);
  if (!host.empty() && host.back() == ']' && host_part.front() != '[') return {host_part, std::nullopt};
  return {host, parse_int64(host_part.substr(colon + 1))};
}

std::string normalize_url(std::string_view url) {
  std::optional<std::string_view> scheme;
  std::string_view rest = url;
  if (const auto end = scheme_end(url); end != std::string_view::npos) {
    scheme = url.substr(0, end);
    rest = url.substr(end + kSchemeEnd.size());
  }
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = std::min(rest.find('/'), rest.size());
  const std::string_view host_part = strip_user_info(rest.substr(0, slash));
  const std::string_view path = rest.substr(slash);

  std::string out;
  out.reserve(url.size() + kMaskedValue.size());
  if (scheme) {
    out.append(*scheme);
    out.append(kSchemeEnd);
  }
  out.append(host_part);
  out.append(path);
  char separator = '?';
  while (!query.empty()) {
    const auto amp = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, amp);
    query = amp < query.size() ? query.substr(amp + 1) : std::string_view();
    if (piece.empty()) continue;
    out.push_back(separator);
    separator = '&';
    out.append(redact_query_param(piece));
  }
  return out;
}

std::string redact_query_param(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string(piece);
  const std::string_view name = piece.substr(0, eq);
  if (!secret_name().search(name)) return std::string(piece);
  std::string out(name);
  out.push_back('=');
  out.append(kMaskedValue);
  return out;
}

}  // namespace qb::analysis::otel
