#pragma once
// The URL of an outgoing HTTP call as OpenTelemetry instrumentations report it, cut into the parts
// the agent stores, and cleaned before it is stored: user information and fragment dropped, values
// of secret-looking query parameters masked. URLs arrive as written by any client library, so the
// cutting is plain text splitting that accepts anything; nothing here can fail.
//
// Pure functions; any thread. Views point into the URL text given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::analysis::otel {

// Replaces the value of a secret-looking query parameter.
inline constexpr std::string_view kMaskedValue = "********";

struct UrlParts {
  // The text before the first "://", as written, unless that text holds a "/", "?", "#" or "@"
  // (the "://" then stands inside a path, query or user information, and the URL has no scheme).
  std::optional<std::string_view> scheme;
  std::string_view host_part;              // the authority after its last "@" (port included)
  std::string_view path;                   // after the authority, up to the first "?" or "#"
};

// scheme://user@host:port/path?query#fragment -> its parts. Without a scheme the whole text is the
// authority and what follows it; the authority ends at the first "/", "?" or "#".
[[nodiscard]] UrlParts cut_url(std::string_view url);

struct HostPort {
  std::string_view host;
  std::optional<std::int64_t> port;  // only when the text after the last ":" is a decimal integer
};

// Splits a host part at its last ":". "[::1]:8080" gives the bracketed address, brackets kept, and
// the port; "[::1]" alone is one host with no port; "a]:80" (a "]" before the ":" without an
// opening "[") is not split. A port text that is not a number gives no port but still ends the host.
[[nodiscard]] HostPort split_host_port(std::string_view host_part);

// The URL as stored in "url.full": scheme as written, host part without user information, path,
// then the query pieces that are not empty, each through redact_query_param. The fragment is
// dropped. Nothing is added that the URL did not have (no "/" for an empty path, no "?" for a query
// made only of "&").
[[nodiscard]] std::string normalize_url(std::string_view url);

// One "name=value" piece of a query: when the name (text before the first "=") looks secret
// (password, token, api key, auth, cookie, session, csrf, signature, private; any case, anywhere
// in the name) the value becomes kMaskedValue. Pieces without "=" are returned unchanged.
[[nodiscard]] std::string redact_query_param(std::string_view piece);

}  // namespace qb::analysis::otel
