/*
 * Builds the JSON numbers for the navigation in three reads over one connection: issues per kind,
 * traces per kind, and the call systems. Each read first tries an index walk or seek, which can
 * fail, answer, or decline by returning an empty optional; a decline falls through to one plain
 * SQL statement giving the same kind of result. The first error ends the whole answer, so no
 * partial counts are returned. The two public entry points differ only in the flag that skips the
 * walks and forces the plain statements.
 */
#include "store/read/counts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/call_systems.hpp"
#include "base/utf8.hpp"
#include "store/read/detail/count_walks.hpp"
#include "store/read/detail/distinct_seeks.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

namespace qb::store {
namespace {

// The navigation lists systems of the commonest families first.
constexpr std::array<std::string_view, 7> kFamilyOrder = {"sql",       "redis", "cache", "datastore",
                                                          "messaging", "rpc",   "http"};

// A family outside the list gets the list's size: "sql" is 0, "http" is 6, "zzz" is 7. Unknown
// families therefore share one rank after the known ones, and only the system text orders them
// among themselves.
std::size_t family_rank(std::string_view family) {
  return static_cast<std::size_t>(std::find(kFamilyOrder.begin(), kFamilyOrder.end(), family) - kFamilyOrder.begin());
}

// (kind, count) rows as a map; a kind that is not text or a count that is not an integer fails as
// a conversion of the binding would.
std::expected<detail::KindCounts, StoreError> count_by_kind(
    sqlite::Connection& connection, std::string_view sql, const SqlValue& service, std::string_view step) {
  // The SQL names the service as ?1 however often it uses it, so one bound value is enough.
  auto statement = prepare_bound(connection, sql, {service}, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  detail::KindCounts counts;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return counts;
    // A NULL kind ends here too. One such row fails the whole count instead of being left out of
    // it.
    if (statement->column_type(0) != SQLITE_TEXT || statement->column_type(1) != SQLITE_INTEGER) {
      return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, step, "a kind or a count of the wrong type"));
    }
    // GROUP BY yields each kind once, so the assignment never overwrites a count. The text is
    // copied because SQLite keeps a column's text only until the next step.
    counts[std::string(statement->column_text(0))] = statement->column_int64(1);
  }
}

// A kind without rows has no group and so no entry in the map; it counts as 0.
std::int64_t count_of(const detail::KindCounts& counts, std::string_view kind) {
  const auto found = counts.find(kind);
  return found != counts.end() ? found->second : 0;
}

struct SystemPair {
  std::string system;
  std::string family;
};

// The commonest families first, then by system text; equal ones keep their order.
void sort_for_navigation(std::vector<SystemPair>& pairs) {
  // Two unknown families under one system, say "zeta" and "alpha" of "odd", tie on rank 7 and on
  // the text. Their final order is then the one they were read in, so a change to the reading
  // order shows in the answer.
  std::stable_sort(pairs.begin(), pairs.end(), [](const SystemPair& a, const SystemPair& b) {
    const std::size_t rank_a = family_rank(a.family);
    const std::size_t rank_b = family_rank(b.family);
    return rank_a != rank_b ? rank_a < rank_b : a.system < b.system;
  });
}

// Each (system, family) pair of the calls (of the service's traces, for a service), in the order the
// navigation lists them.
std::expected<std::vector<SystemPair>, StoreError> call_systems(sqlite::Connection& connection,
                                                                const SqlValue& service, bool plain_sql) {
  // An error and an empty optional are told apart here: the first is returned, the second leaves
  // the block for the plain statement below.
  if (!plain_sql) {
    auto pairs = detail::distinct_by_seeks(connection, {.table = "calls", .columns = {"system", "family"}});
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    // The whole store's pairs are handed over as the candidates for the service. The std::get
    // needs a string, which holds because the caller binds either NULL or a string.
    if (*pairs && !std::holds_alternative<SqlNull>(service)) {
      pairs = detail::service_call_systems(connection, std::get<std::string>(service), std::move(**pairs));
      if (!pairs) return std::unexpected(std::move(pairs.error()));
    }
    if (*pairs) {
      std::vector<SystemPair> systems;
      systems.reserve((*pairs)->size());
      for (detail::TextTuple& pair : **pairs) {
        // Converted before the sort, so the order follows the texts that the answer shows. The
        // plain path below does the same, which keeps both paths alike.
        systems.push_back({base::to_valid_utf8(pair[0]), base::to_valid_utf8(pair[1])});
      }
      sort_for_navigation(systems);
      return systems;
    }
  }
  constexpr std::string_view kStep = "count call systems";
  // With NULL bound the first condition holds for every row and the subquery no longer matters.
  auto statement = prepare_bound(
      connection,
      "SELECT DISTINCT system, family FROM calls WHERE ?1 IS NULL OR trace_id IN (SELECT id FROM traces WHERE "
      "service = ?1)",
      {service}, kStep);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<SystemPair> pairs;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (statement->column_type(0) != SQLITE_TEXT || statement->column_type(1) != SQLITE_TEXT) {
      return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, kStep, "a system or family that is not text"));
    }
    pairs.push_back({base::to_valid_utf8(statement->column_text(0)), base::to_valid_utf8(statement->column_text(1))});
  }
  // DISTINCT promises no order, so the rows are sorted here as well.
  sort_for_navigation(pairs);
  return pairs;
}

std::expected<json::Object, StoreError> counts_by(const StoreReader& reader, std::string_view service,
                                                 bool plain_sql) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // An empty service must become NULL, since the statements test "?1 IS NULL" to drop the filter;
  // an empty string would instead select the traces whose service is ''.
  const SqlValue service_param = service.empty() ? SqlValue(SqlNull{}) : SqlValue(std::string(service));

  const std::optional<std::string_view> only = service.empty() ? std::nullopt : std::optional(service);
  // Stays empty when the walk is skipped or declines, and that alone decides whether the statement
  // below runs. The traces follow the same pattern.
  std::optional<detail::KindCounts> issues;
  if (!plain_sql) {
    auto counted = detail::count_issue_kinds(*connection, only, "count issues");
    if (!counted) return std::unexpected(std::move(counted.error()));
    issues = std::move(*counted);
  }
  if (!issues) {
    // The IN keeps one row per issue: an issue seen in five of the service's traces counts once,
    // where a direct join would count it five times.
    auto counted = count_by_kind(*connection,
                                 "SELECT kind, COUNT(*) FROM issues WHERE ?1 IS NULL OR fingerprint IN (SELECT "
                                 "issue_traces.fingerprint FROM issue_traces JOIN traces ON traces.id = "
                                 "issue_traces.trace_id WHERE traces.service = ?1) GROUP BY kind",
                                 service_param, "count issues");
    if (!counted) return std::unexpected(std::move(counted.error()));
    issues = std::move(*counted);
  }
  std::optional<detail::TraceCounts> traces;
  if (!plain_sql) {
    auto counted = detail::count_trace_kinds(*connection, only, "count traces");
    if (!counted) return std::unexpected(std::move(counted.error()));
    traces = std::move(*counted);
  }
  if (!traces) {
    auto by_kind =
        count_by_kind(*connection, "SELECT kind, COUNT(*) FROM traces WHERE ?1 IS NULL OR service = ?1 GROUP BY kind",
                      service_param, "count traces");
    if (!by_kind) return std::unexpected(std::move(by_kind.error()));
    // LIKE ignores ASCII case by default in SQLite, so a trace named "graphql ..." counts as well;
    // the space before the % is part of the match.
    auto graphql = query_int64(*connection,
                               "SELECT COUNT(*) FROM traces WHERE kind = 'http' AND name LIKE 'GraphQL %' AND (?1 IS "
                               "NULL OR service = ?1)",
                               {service_param}, "count GraphQL traces");
    if (!graphql) return std::unexpected(std::move(graphql.error()));
    traces = detail::TraceCounts{std::move(*by_kind), graphql->value_or(0)};
  }
  auto systems = call_systems(*connection, service_param, plain_sql);
  if (!systems) return std::unexpected(std::move(systems.error()));

  json::Array system_entries;
  system_entries.reserve(systems->size());
  for (SystemPair& pair : *systems) {
    json::Object entry;
    // The label is made from the system while it still holds its text; the move into "system" has
    // to come after it.
    entry.set("label", analysis::system_display_name(pair.system));
    entry.set("family", std::move(pair.family));
    entry.set("system", std::move(pair.system));
    system_entries.emplace_back(std::move(entry));
  }

  // Summed over every kind found, so that a kind unknown here still counts under "issues": one
  // "error" and one issue of another kind give a total of 2, hence errors 1 and issues 1.
  std::int64_t all_issues = 0;
  for (const auto& [kind, count] : *issues) all_issues += count;
  const std::int64_t errors = count_of(*issues, "error");
  const std::int64_t graphql_count = traces->graphql;

  json::Object sections;
  sections.set("graphql", graphql_count);
  // GraphQL traces are themselves of kind "http", so they are taken out to avoid showing them
  // twice: 6 http traces with 2 GraphQL ones give 4 here. A trace kind not looked up in these
  // lines appears in no section.
  sections.set("http", count_of(traces->by_kind, "http") - graphql_count);
  sections.set("jobs", count_of(traces->by_kind, "command"));
  sections.set("rpc", count_of(traces->by_kind, "rpc"));
  sections.set("systems", std::move(system_entries));
  sections.set("tasks", count_of(traces->by_kind, "task"));
  sections.set("websockets", count_of(traces->by_kind, "websocket"));

  json::Object answer;
  answer.set("errors", errors);
  answer.set("issues", all_issues - errors);
  answer.set("sections", std::move(sections));
  return answer;
}

}  // namespace

std::expected<json::Object, StoreError> counts(const StoreReader& reader, std::string_view service) {
  return counts_by(reader, service, false);
}

// Gives the tests a reference to compare the walks with; a change to what one path counts or how
// it orders systems has to be made in the other too.
std::expected<json::Object, StoreError> detail::counts_by_sql(const StoreReader& reader, std::string_view service) {
  return counts_by(reader, service, true);
}

}  // namespace qb::store
