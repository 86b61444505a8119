#pragma once
// The vocabulary tables of the OpenTelemetry mapping: which database and messaging systems the
// agent knows, under which names, and which span kind each becomes. Lookups are exact, byte for
// byte; callers lower-case what the tables say is lower-cased first.

#include <optional>
#include <string_view>

namespace qb::analysis::otel {

// A lower-cased database system as instrumentations send it, renamed to the name the agent uses
// ("postgres" -> "postgresql", "microsoft.sql_server" -> "mssql", ...); any other text unchanged.
[[nodiscard]] std::string_view db_system_alias(std::string_view lowered);

// Whether the (aliased) database system speaks SQL.
[[nodiscard]] bool is_sql_system(std::string_view system);

// The span kind of a non-SQL datastore the agent knows ("opensearch" -> "elasticsearch"), or none.
[[nodiscard]] std::optional<std::string_view> datastore_kind(std::string_view system);

// The system name, which is also the span kind, of a lower-cased messaging system the agent knows
// ("aws_sqs" -> "sqs"), or none.
[[nodiscard]] std::optional<std::string_view> messaging_system(std::string_view lowered);

}  // namespace qb::analysis::otel
