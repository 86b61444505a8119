#pragma once
// The Redis convention of the OpenTelemetry mapping: a Redis span becomes a span of kind "redis"
// named by its command and key ("GET user:1"), with the "redis.key" and "redis.alias" (database
// index) that the call rules group by. A pipeline is one "PIPELINE" span whose "redis.key" is its
// length.

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// Always writes "db.system" "redis", "db.operation", "redis.key" (null when there is no key) and
// "redis.alias"; "db.namespace" only for a database index other than 0. Never sets the error flag.
[[nodiscard]] MappedSpan redis_span(std::string_view name, const json::Object& attrs);

}  // namespace qb::analysis::otel
