/*
 * Answers what a database or messaging system is called and which kind of span it becomes, by
 * linear search through small constant tables. A database name goes through db_system_alias first;
 * its result is what is_sql_system and datastore_kind expect, so aws.dynamodb is found only once
 * it has become dynamodb. Messaging names are renamed and recognised in one step.
 */
#include "analysis/otel/systems.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qb::analysis::otel {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 7> kDbSystemAliases{{
    {"ibm.db2", "db2"},
    {"postgres", "postgresql"},
    {"oracle.db", "oracle"},
    {"h2database", "h2"},
    {"aws.dynamodb", "dynamodb"},
    {"aws.redshift", "redshift"},
    {"microsoft.sql_server", "mssql"},
}};

// The size must equal the number of entries: a larger one would be filled up with empty names, and
// is_sql_system would then accept an empty text.
constexpr std::array<std::string_view, 37> kSqlSystems{
    "postgresql", "mysql",     "mariadb",   "sqlite",    "mssql",       "oracle",     "db2",
    "cockroachdb", "clickhouse", "h2",       "hsqldb",    "derby",       "trino",      "snowflake",
    "redshift",   "other_sql", "sybase",    "teradata",  "firebird",    "informix",   "hive",
    "spanner",    "vertica",   "pervasive", "ingres",    "maxdb",       "progress",   "netezza",
    "interbase",  "cloudscape", "adabas",   "edb",       "filemaker",   "instantdb",  "intersystems_cache",
    "mssqlcompact", "pointbase",
};

constexpr std::array<Row, 6> kDatastoreKinds{{
    {"mongodb", "mongodb"},
    {"elasticsearch", "elasticsearch"},
    {"opensearch", "elasticsearch"},
    {"cassandra", "cassandra"},
    {"dynamodb", "dynamodb"},
    {"memcached", "memcached"},
}};

constexpr std::array<Row, 5> kMessagingSystems{{
    {"kafka", "kafka"},
    {"rabbitmq", "rabbitmq"},
    {"aws_sqs", "sqs"},
    {"aws.sqs", "sqs"},
    {"sqs", "sqs"},
}};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Row, N>& table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const Row& row) { return row.first == key; });
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// An unknown name comes back as the caller's own view, so the result must not outlive that text; a
// renamed one points to a literal.
std::string_view db_system_alias(std::string_view lowered) {
  return lookup(kDbSystemAliases, lowered).value_or(lowered);
}

bool is_sql_system(std::string_view system) {
  return std::find(kSqlSystems.begin(), kSqlSystems.end(), system) != kSqlSystems.end();
}

std::optional<std::string_view> datastore_kind(std::string_view system) { return lookup(kDatastoreKinds, system); }

std::optional<std::string_view> messaging_system(std::string_view lowered) {
  return lookup(kMessagingSystems, lowered);
}

}  // namespace qb::analysis::otel
