#pragma once
// The SQL convention of the OpenTelemetry mapping: a span of an SQL database that carries its
// statement becomes a span of kind "sql" with the attributes the query rules and the call
// classification read from SDK spans ("db.statement" collapsed, "db.fingerprint", "db.alias",
// "db.vendor", "db.client", the parameters and their hash), named by its verb and first table.

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// `system` is the database system as used (after renaming, e.g. "postgresql"); the span's name is
// not read, the statement names the span. Caller's precondition: "db.query.text" or
// "db.statement" gives a text (otherwise the statement is taken as empty). Never sets the error flag.
[[nodiscard]] MappedSpan sql_span(std::string_view name, const json::Object& attrs, std::string_view system);

}  // namespace qb::analysis::otel
