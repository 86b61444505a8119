#pragma once
// The mapping of one OpenTelemetry span into the agent's own vocabulary, from the span's name and
// attributes alone (never another span, the trace, the clock or a setting). The first convention
// that applies wins, in this order: database (SQL with a statement, Redis, other datastores),
// DynamoDB through the AWS SDK, messaging sends, RPC client calls, HTTP client calls; anything else
// falls back to kind "function" with its name and attributes unchanged.
//
// Pure function; any thread.

#include <optional>
#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// `attrs` are the span's attributes as the OTLP receiver wrote them, "otel.span_kind" and
// "otel.scope" included. Attribute values of unexpected types are passed over, never rejected.
[[nodiscard]] MappedSpan otel_to_span(std::string_view name, const json::Object& attrs);

// The mapping when a convention applies; none for the "function" fallback, so that a caller
// rewriting spans in place can keep their name and attributes instead of copying them.
[[nodiscard]] std::optional<MappedSpan> convention_span(std::string_view name, const json::Object& attrs);

}  // namespace qb::analysis::otel
