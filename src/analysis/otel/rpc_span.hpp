#pragma once
// The RPC convention of the OpenTelemetry mapping: a client call of an RPC framework (gRPC, the
// AWS SDK, Thrift, ...) becomes a span of kind "grpc" or "rpc" named "service/method".

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// Writes "rpc.system" (lower-cased), "rpc.service", "rpc.method" and "rpc.grpc.status_code" when
// found, and the server attributes. The error flag is set for a gRPC status other than 0 (OK) or
// when the span carries "error.type" at all.
[[nodiscard]] MappedSpan rpc_span(std::string_view name, const json::Object& attrs);

}  // namespace qb::analysis::otel
