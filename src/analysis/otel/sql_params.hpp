#pragma once
// The parameters of an SQL span, wherever an OpenTelemetry instrumentation put them, and the short
// hash under which equal parameter lists are found equal (the duplicate-query rule compares it).
//
// Sources, first that gives parameters wins: "db.query.parameter.<n|name>" attributes,
// "db.sql.args.<n|name>" attributes, "db.postgresql.values" (an array, or a string holding a JSON
// array), "db.statement.parameters" (a Python tuple, list or dict literal). A source that cannot be
// read gives nothing and the next is tried; when none gives parameters the span has none.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <vector>

#include "analysis/otel/attrs_builder.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

struct SqlParams {
  json::Array values;
  // The parameter names, in the order of `values`, when the source named them; none for
  // positional parameters.
  std::optional<std::vector<std::string>> names;

  friend bool operator==(const SqlParams&, const SqlParams&) = default;
};

// The span's parameters, or none when no source gives any (an empty list is a result: "()").
[[nodiscard]] std::optional<SqlParams> find_sql_params(const json::Object& attrs);

// 12 lower-case hexadecimal digits: the first 6 bytes of the SHA-1 of the values' compact JSON
// text (keys sorted, the system's float text). Names do not enter it.
[[nodiscard]] std::string params_hash(const json::Array& values);

// Writes "db.params", "db.params_hash" and, for named parameters, "db.param_names".
// Takes the parameters over: their values move into the attributes instead of being copied.
void add_sql_params(SqlParams params, AttrsBuilder& out);

}  // namespace qb::analysis::otel
