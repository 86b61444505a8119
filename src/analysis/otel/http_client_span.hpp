#pragma once
// The HTTP client convention of the OpenTelemetry mapping: an outgoing HTTP request becomes a span
// of kind "http.client" named "METHOD host/path", with the method, the cleaned URL (no user
// information, no fragment, secret query values masked), the scheme, the server's address and port
// (from the span, else from the URL, else the scheme's default port) and the response status.

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// Caller's precondition: "http.request.method" or "http.method" gives a text. The URL comes from
// "url.full" / "http.url", else is built from the server address, scheme and path attributes;
// without any of them there is no "url.full" and no default port. The error flag is set for a
// status of 400 or above, or when the span carries "error.type" at all. The span's name is not read.
[[nodiscard]] MappedSpan http_client_span(std::string_view name, const json::Object& attrs);

}  // namespace qb::analysis::otel
