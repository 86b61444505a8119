#include "store/read/issue_reads.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text_map.hpp"
#include "json/writer.hpp"
#include "store/read/detail/column_values.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/query_value.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {

namespace {

// The condition an empty search compiles to.
constexpr std::string_view kEmptySearchSql = "1 = 1";

// Ids per statement: far below SQLite's limit on placeholders (32,766), whatever the trace limit.
constexpr std::size_t kTraceIdsPerStatement = 500;

// The TraceRows of `ids` in the order of `ids`, each id's row once; an id without a trace is left out.
std::expected<std::vector<TraceRow>, StoreError> rows_by_ids(sqlite::Connection& connection,
                                                             std::span<const std::string> ids) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::vector<std::optional<TraceRow>> slots(ids.size());
  for (std::size_t first = 0; first < ids.size(); first += kTraceIdsPerStatement) {
    const std::span<const std::string> chunk = ids.subspan(first, std::min(kTraceIdsPerStatement, ids.size() - first));
    std::string sql = fmt::format("SELECT {} FROM traces WHERE id IN (?", kTraceColumns);
    for (std::size_t i = 1; i < chunk.size(); ++i) sql += ", ?";
    sql += ")";
    auto rows = query_trace_rows(connection, sql, text_params(chunk));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (TraceRow& row : *rows) {
      const json::Value* id = row.find("id");
      if (id == nullptr || id->as_string() == nullptr) continue;
      if (auto at = position.find(*id->as_string()); at != position.end()) slots[at->second] = std::move(row);
    }
  }
  std::vector<TraceRow> ordered;
  ordered.reserve(ids.size());
  for (std::optional<TraceRow>& slot : slots) {
    if (slot) ordered.push_back(std::move(*slot));
  }
  return ordered;
}

// The endpoint labels of rows with "method" and "route", as issue_endpoints gives them for the
// same traces: each distinct pair once, in SQLite's ascending order of method and then route (null
// first, texts by their bytes), rows without a route left out.
std::vector<std::string> endpoint_labels_of(std::span<const RowObject> rows) {
  struct Key {
    int rank = 0;  // SQLite's order of kinds as the TEXT columns hold them: NULL, then others, then text
    std::string text;
    bool operator<(const Key& other) const { return std::tie(rank, text) < std::tie(other.rank, other.text); }
    bool operator==(const Key& other) const { return rank == other.rank && text == other.text; }
  };
  auto key_of = [](const RowObject& row, std::string_view name) {
    const json::Value* value = row.find(name);
    if (value == nullptr || value->is_null()) return Key{0, {}};
    if (const std::string* text = value->as_string()) return Key{2, *text};
    return Key{1, json::to_compact(*value)};
  };
  std::vector<std::tuple<Key, Key, const RowObject*>> pairs;
  for (const RowObject& row : rows) {
    Key route = key_of(row, "route");
    if (route.rank == 0) continue;
    pairs.emplace_back(key_of(row, "method"), std::move(route), &row);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0 && std::get<0>(pairs[i]) == std::get<0>(pairs[i - 1]) &&
        std::get<1>(pairs[i]) == std::get<1>(pairs[i - 1])) {
      continue;
    }
    labels.push_back(endpoint_label(*std::get<2>(pairs[i])));
  }
  return labels;
}

// An issues row's fingerprint: the empty text when it is not a text.
std::string fingerprint_of(const RowObject& row) {
  const json::Value* value = row.find("fingerprint");
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// Issue traces past which the endpoints of the listed issues are joined by a scan of every trace.
constexpr std::int64_t kLookupsBeforeAScan = 20'000;

// The endpoint labels of many issues at once, by fingerprint, as issue_endpoints gives them for
// each: one scan of the traces' ids, methods and routes (a covering index) and one of the issues'
// trace rows, joined in a hash table. Per issue, SQLite's join looks every trace of the issue up by
// id, a hundred thousand lookups on a store of that many traces. Nothing when the issues have too
// few traces for that to pay, or when a method or route is a blob, whose place in SQLite's order the
// labels do not follow.
std::expected<std::optional<std::unordered_map<std::string, std::vector<std::string>>>, StoreError> endpoints_of(
    sqlite::Connection& connection, const std::vector<std::string>& fingerprints, std::int64_t lookups_before_a_scan) {
  using Endpoints = std::unordered_map<std::string, std::vector<std::string>>;
  if (fingerprints.empty()) return std::optional<Endpoints>(Endpoints());
  // The scan of every trace pays only when the issues have many traces; a few thousand lookups
  // (the errors' list, as a rule) cost less than it.
  auto traces = query_int64(connection,
                            fmt::format("SELECT COUNT(*) FROM issue_traces WHERE fingerprint IN ({})",
                                        placeholders(fingerprints.size())),
                            text_params(fingerprints), "count the traces of the issues");
  if (!traces) return std::unexpected(std::move(traces.error()));
  if (traces->value_or(0) < lookups_before_a_scan) return std::optional<Endpoints>();
  struct Endpoint {
    json::Value method;
    json::Value route;
  };
  base::TextMap<Endpoint> by_trace;  // looked up once per issue trace, without a copy of its id
  {
    // "+route" keeps the planner off traces_route, which would read every row beside it.
    auto statement = connection.prepare("SELECT id, method, route FROM traces WHERE +route IS NOT NULL",
                                        "read the endpoints of the traces");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const int method = statement->column_type(1);
      if (statement->column_type(0) != SQLITE_TEXT || statement->column_type(2) != SQLITE_TEXT ||
          (method != SQLITE_TEXT && method != SQLITE_NULL)) {
        return std::optional<Endpoints>();
      }
      by_trace.emplace(statement->column_text(0),
                       Endpoint{method == SQLITE_NULL ? json::Value() : detail::text_value(statement->column_text(1)),
                                detail::text_value(statement->column_text(2))});
    }
  }
  std::unordered_map<std::string, std::vector<RowObject>> rows;
  auto statement = prepare_bound(connection,
                                 fmt::format("SELECT fingerprint, trace_id FROM issue_traces WHERE fingerprint IN ({})",
                                             placeholders(fingerprints.size())),
                                 text_params(fingerprints), "read the traces of the issues");
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const auto endpoint = by_trace.find(statement->column_text(1));
    if (endpoint == by_trace.end()) continue;  // rotated out, or without a route
    RowObject pair;
    pair.set("method", endpoint->second.method);
    pair.set("route", endpoint->second.route);
    rows[std::string(statement->column_text(0))].push_back(std::move(pair));
  }
  Endpoints endpoints;
  for (auto& [fingerprint, pairs] : rows) endpoints.emplace(fingerprint, endpoint_labels_of(pairs));
  return std::optional<Endpoints>(std::move(endpoints));
}

}  // namespace

std::string map_text(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  if (value == nullptr || value->is_null()) return "None";
  if (const std::string* text = value->as_string()) return *text;
  return json::to_compact(*value);
}

std::string endpoint_label(const RowObject& row) {
  std::string label = map_text(row, "method");
  label += ' ';
  label += map_text(row, "route");
  return label;
}

std::expected<std::vector<std::string>, StoreError> issue_endpoints(sqlite::Connection& connection,
                                                                    std::string_view fingerprint) {
  auto rows = query_rows(connection,
                         "SELECT DISTINCT traces.method, traces.route FROM issue_traces JOIN traces ON traces.id = "
                         "issue_traces.trace_id WHERE issue_traces.fingerprint = ? AND traces.route IS NOT NULL "
                         "ORDER BY 1, 2",
                         {std::string(fingerprint)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> labels;
  labels.reserve(rows->size());
  for (const RowObject& row : *rows) labels.push_back(endpoint_label(row));
  return labels;
}

std::expected<RowObject, StoreError> issue_row(sqlite::Connection& connection, RowObject row) {
  auto endpoints = issue_endpoints(connection, fingerprint_of(row));
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  json::Array labels(std::make_move_iterator(endpoints->begin()), std::make_move_iterator(endpoints->end()));
  row.set("endpoints", std::move(labels));
  return row;
}

namespace {

// With lookups_before_a_scan at its greatest, every issue's endpoints come from a join of its own.
std::expected<std::vector<RowObject>, StoreError> matching_issues_by(const StoreReader& reader, std::string_view search,
                                                                     std::int64_t limit,
                                                                     std::int64_t lookups_before_a_scan) {
  auto clause = build_where(search, kIssuesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  std::vector<SqlValue> params = std::move(clause->params);
  // A negative LIMIT would mean "every row" to SQLite, each with an endpoints query of its own.
  params.emplace_back(std::max<std::int64_t>(limit, 0));

  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows =
      query_rows(*connection, fmt::format("SELECT * FROM issues WHERE {} ORDER BY last_seen DESC LIMIT ?", clause->sql),
                 std::move(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (lookups_before_a_scan != std::numeric_limits<std::int64_t>::max()) {
    std::vector<std::string> fingerprints;
    fingerprints.reserve(rows->size());
    for (const RowObject& row : *rows) fingerprints.push_back(fingerprint_of(row));
    auto endpoints = endpoints_of(*connection, fingerprints, lookups_before_a_scan);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    if (*endpoints) {
      for (RowObject& row : *rows) {
        json::Array labels;
        if (auto found = (*endpoints)->find(fingerprint_of(row)); found != (*endpoints)->end()) {
          for (std::string& label : found->second) labels.emplace_back(std::move(label));
          (*endpoints)->erase(found);
        }
        row.set("endpoints", std::move(labels));
      }
      return rows;
    }
  }
  for (RowObject& row : *rows) {
    auto complete = issue_row(*connection, std::move(row));
    if (!complete) return std::unexpected(std::move(complete.error()));
    row = std::move(*complete);
  }
  return rows;
}

}  // namespace

std::expected<std::vector<RowObject>, StoreError> matching_issues(const StoreReader& reader, std::string_view search,
                                                                  std::int64_t limit) {
  return matching_issues_by(reader, search, limit, kLookupsBeforeAScan);
}

std::expected<std::vector<RowObject>, StoreError> detail::matching_issues_by_sql(const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit) {
  return matching_issues_by(reader, search, limit, std::numeric_limits<std::int64_t>::max());
}

std::expected<std::vector<RowObject>, StoreError> detail::matching_issues_joined(const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit) {
  return matching_issues_by(reader, search, limit, 0);
}

std::expected<std::optional<RowObject>, StoreError> issue_detail(const StoreReader& reader,
                                                                 std::string_view fingerprint, std::string_view search,
                                                                 std::uint64_t buckets, std::size_t trace_limit) {
  // The issue's traces are narrowed by the traces page's keys: the detail shows traces, not issues.
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const std::int64_t now = now_micros();
  const std::optional<std::int64_t> since = time_bound(search, now, "since");
  const std::optional<std::int64_t> until = time_bound(search, now, "until");

  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // One read transaction keeps the statements below on one snapshot, so the issue, its series, its
  // list and its endpoints agree while the writer goes on. Closing the connection ends it on every
  // early return.
  if (auto begun = connection->execute("BEGIN DEFERRED", "begin issue detail"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto issues = query_rows(*connection, "SELECT * FROM issues WHERE fingerprint = ?", {std::string(fingerprint)});
  if (!issues) return std::unexpected(std::move(issues.error()));
  if (issues->empty()) return std::optional<RowObject>();
  RowObject issue = std::move(issues->front());

  // The statistics need every matching trace but only seven of its columns; the list needs all
  // the list columns but only of the newest few. Each trace row is fetched once, for the
  // statistics, and the list's rows are then read by id: reading every column of every matching
  // trace made the detail of an issue with 10,000 traces more than twice as slow as its SQL.
  const bool whole_issue = clause->sql == kEmptySearchSql && clause->params.empty();
  std::vector<SqlValue> params;
  params.reserve(clause->params.size() + 1);
  params.emplace_back(std::string(fingerprint));
  std::move(clause->params.begin(), clause->params.end(), std::back_inserter(params));
  // Oldest first, as trace_stats expects.
  auto stats_rows = query_rows(*connection,
                               fmt::format("SELECT id, method, route, {} FROM traces WHERE id IN (SELECT trace_id FROM "
                                           "issue_traces WHERE fingerprint = ?) AND ({}) ORDER BY start",
                                           kTraceStatsColumns, clause->sql),
                               std::move(params));
  if (!stats_rows) return std::unexpected(std::move(stats_rows.error()));

  // The newest first: the matched rows from the last backwards.
  std::vector<std::string> latest_ids;
  for (auto row = stats_rows->rbegin(); row != stats_rows->rend() && latest_ids.size() < trace_limit; ++row) {
    if (const json::Value* id = row->find("id"); id != nullptr && id->as_string() != nullptr) {
      latest_ids.push_back(*id->as_string());
    }
  }
  auto latest = rows_by_ids(*connection, latest_ids);
  if (!latest) return std::unexpected(std::move(latest.error()));

  json::Value series = json::Array{};
  if (!stats_rows->empty()) {
    json::Object stats = trace_stats(*stats_rows, buckets, since, until.value_or(now));
    json::Value* member = stats.find("series");
    series = member != nullptr ? std::move(*member) : json::Value();
  }

  // Without a search the rows just read are every trace of the issue, and their endpoints need not
  // be read again: that second pass over the trace rows was a third of the detail's time.
  auto endpoints = whole_issue ? std::expected<std::vector<std::string>, StoreError>(endpoint_labels_of(*stats_rows))
                               : issue_endpoints(*connection, fingerprint);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  if (auto ended = connection->execute("COMMIT", "end issue detail"); !ended) {
    return std::unexpected(std::move(ended.error()));
  }

  json::Array traces;
  traces.reserve(latest->size());
  for (TraceRow& row : *latest) traces.emplace_back(std::move(row));

  issue.set("endpoints",
            json::Array(std::make_move_iterator(endpoints->begin()), std::make_move_iterator(endpoints->end())));
  issue.set("series", std::move(series));
  issue.set("traces", std::move(traces));
  return std::optional<RowObject>(std::move(issue));
}

}  // namespace qb::store
