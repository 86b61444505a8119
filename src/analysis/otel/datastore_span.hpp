#pragma once
// The datastore convention of the OpenTelemetry mapping: a span of a non-SQL database (MongoDB,
// Elasticsearch, Cassandra, DynamoDB, memcached, or any other system) becomes a span of the given
// kind named by its operation and collection ("find users"), the statement kept as sent.

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// Writes "db.system" = system and, when found, "db.operation", "db.collection.name",
// "db.namespace", "db.statement", plus the server attributes. The name falls back to the span's
// own when there is no operation. Never sets the error flag.
[[nodiscard]] MappedSpan datastore_span(std::string_view name, const json::Object& attrs, std::string_view kind,
                                        std::string_view system);

}  // namespace qb::analysis::otel
