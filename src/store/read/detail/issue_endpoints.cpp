#include "store/read/detail/issue_endpoints.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "store/read/detail/endpoint_table.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

namespace qb::store::detail {
namespace {

// One issue's trace ids, walked by issue_traces' primary key.
constexpr std::string_view kIssueTraces = "issue_traces INDEXED BY sqlite_autoindex_issue_traces_1";

// How many traces the pass reads in the time of one seek: the pass pays once the issues have more
// traces than the store divided by this. Measured on stores of 100,000 and 300,000 traces: some 8 µs
// a seek (an issue's traces lie apart, in pages read anew), some 1 µs a trace of the pass.
constexpr double kPassedTracesPerSeek = 8.0;

EndpointValue value_at(const sqlite::Statement& statement, int column) {
  const int type = statement.column_type(column);  // before the bytes, which may convert the value
  return EndpointValue::of(type, statement.column_text(column));
}

// Each issue's pairs by a seek per trace. `source` is the table the seeks look in.
std::expected<void, StoreError> by_issue(sqlite::Connection& connection, std::span<const std::string> fingerprints,
                                         std::string_view source, EndpointTable& table,
                                         std::vector<IssueEndpoints>& issues) {
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    const IndexWalk walk{std::string(kIssueTraces), "fingerprint = ?", {fingerprints[i]}, {"trace_id"}};
    auto walked = for_each_range(connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
      std::vector<SqlValue> params = walk.params;
      params.insert(params.end(), range.params.begin(), range.params.end());
      // CROSS JOIN keeps the walk outside: each id of the range looked up once.
      auto statement = prepare_bound(
          connection,
          fmt::format("SELECT traces.method, traces.route FROM {} CROSS JOIN {} ON traces.id = issue_traces.trace_id "
                      "WHERE issue_traces.fingerprint = ? AND traces.route IS NOT NULL AND {}",
                      kIssueTraces, source, range.condition),
          params, "read the endpoints of an issue");
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
        issues[i].add(table.number(value_at(*statement, 0), value_at(*statement, 1)));
      }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return {};
}

// Every issue's pairs in one pass over the traces that have a route, range by range of their ids.
std::expected<void, StoreError> by_traces(sqlite::Connection& connection, std::span<const std::string> fingerprints,
                                          EndpointTable& table, std::vector<IssueEndpoints>& issues) {
  std::unordered_map<std::string_view, std::size_t> slot;
  for (std::size_t i = 0; i < fingerprints.size(); ++i) slot.emplace(fingerprints[i], i);
  // The ranges are counted in the narrow index of the ids; their traces are read from traces_lookup.
  const IndexWalk walk{"traces INDEXED BY sqlite_autoindex_traces_1", "1", {}, {"id"}};
  struct Trace {
    std::size_t at = 0;  // of its id in `ids`
    std::size_t size = 0;
    std::size_t pair = 0;
  };
  std::string ids;  // the range's trace ids one after the other, in their order
  std::vector<Trace> traces;
  return for_each_range(connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
    ids.clear();
    traces.clear();
    {
      auto statement = prepare_bound(connection,
                                     fmt::format("SELECT id, method, route FROM traces INDEXED BY traces_lookup WHERE "
                                                 "route IS NOT NULL AND {}",
                                                 range.condition),
                                     range.params, "read the endpoints of the traces");
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        const std::string_view id = statement->column_text(0);
        traces.push_back({ids.size(), id.size(), table.number(value_at(*statement, 1), value_at(*statement, 2))});
        ids += id;
      }
    }
    if (traces.empty()) return {};
    std::vector<SqlValue> params(fingerprints.begin(), fingerprints.end());
    params.insert(params.end(), range.params.begin(), range.params.end());
    // The alias gives the issue's trace id the name the range's condition uses.
    auto statement = prepare_bound(connection,
                                   fmt::format("SELECT fingerprint, id FROM (SELECT fingerprint, trace_id AS id FROM "
                                               "issue_traces WHERE fingerprint IN ({})) WHERE {}",
                                               placeholders(fingerprints.size()), range.condition),
                                   params, "read the traces of the issues");
    if (!statement) return std::unexpected(std::move(statement.error()));
    const auto id_of = [&](const Trace& trace) { return std::string_view(ids).substr(trace.at, trace.size); };
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      const auto issue = slot.find(statement->column_text(0));
      if (issue == slot.end()) continue;
      // SQLite ordered the ids by their bytes, as string_view compares them.
      const std::string_view id = statement->column_text(1);
      const auto trace = std::lower_bound(traces.begin(), traces.end(), id,
                                          [&](const Trace& t, std::string_view wanted) { return id_of(t) < wanted; });
      if (trace != traces.end() && id_of(*trace) == id) issues[issue->second].add(trace->pair);
    }
  });
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, StoreError> endpoints_of_issues(
    sqlite::Connection& connection, std::span<const std::string> fingerprints, std::int64_t issue_traces) {
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  bool one_pass = false;
  if (*lookup && fingerprints.size() > 1) {
    // The span of the traces' rowids, which rotation keeps close to their number.
    auto stored = query_int64(connection, "SELECT (SELECT MAX(rowid) FROM traces) - (SELECT MIN(rowid) FROM traces) + 1",
                              {}, "count the traces");
    if (!stored) return std::unexpected(std::move(stored.error()));
    one_pass = static_cast<double>(issue_traces) * kPassedTracesPerSeek > static_cast<double>(stored->value_or(0));
  }
  EndpointTable table;
  std::vector<IssueEndpoints> issues(fingerprints.size());
  // Without traces_lookup an MCP server may read a store only an SDK has written: the seeks then
  // read the traces' rows.
  auto read = one_pass ? by_traces(connection, fingerprints, table, issues)
                       : by_issue(connection, fingerprints, *lookup ? "traces INDEXED BY traces_lookup" : "traces",
                                  table, issues);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::vector<std::string>> labels;
  labels.reserve(issues.size());
  for (const IssueEndpoints& issue : issues) labels.push_back(table.labels(issue));
  return labels;
}

}  // namespace qb::store::detail
