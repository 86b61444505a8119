#include "store/read/issue_reads.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/writer.hpp"
#include "store/read/cursor_page.hpp"
#include "store/read/detail/endpoint_table.hpp"
#include "store/read/detail/issue_endpoints.hpp"
#include "store/read/detail/issues_clause.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/list_traces.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/read/row_cursor.hpp"
#include "store/read/trace_row.hpp"
#include "store/read/trace_stats.hpp"
#include "store/search/page_search.hpp"
#include "store/search/search_time.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {

namespace {

// Ids per statement: far below SQLite's limit on placeholders (32,766), whatever the trace limit.
constexpr std::size_t kTraceIdsPerStatement = 500;

// Past any store's number of traces: occurrences that an SDK may have stored anyhow stop adding here.
constexpr std::int64_t kManyTraces = std::int64_t{1} << 40;

// An issue's traces are walked through issue_traces' primary key, by trace id: the ids of one issue
// in one range of the index, each looked up in `traces` by the range's statement.
constexpr std::string_view kIssueTraces = "issue_traces INDEXED BY sqlite_autoindex_issue_traces_1";

// The condition an empty search compiles to.
constexpr std::string_view kEmptySearchSql = "1 = 1";

detail::IndexWalk issue_walk(std::string_view fingerprint) {
  return {std::string(kIssueTraces), "fingerprint = ?", {std::string(fingerprint)}, {"trace_id"}};
}

// The issue's endpoint labels by the one statement the ranges stand for: the plain SQL that the
// tests hold the ranges to.
std::expected<std::vector<std::string>, StoreError> endpoints_by_sql(sqlite::Connection& connection,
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

// An issues row's fingerprint: the empty text when it is not a text.
std::string fingerprint_of(const RowObject& row) {
  const json::Value* value = row.find("fingerprint");
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

void set_endpoints(RowObject& row, std::vector<std::string> endpoints) {
  row.set("endpoints",
          json::Array(std::make_move_iterator(endpoints.begin()), std::make_move_iterator(endpoints.end())));
}

// The TraceRows of `ids`, which come newest first (by start, and of one start by id, highest first),
// in that order; an id without a trace is left out. The ids are the stored bytes, so a trace whose id
// is not UTF-8 is found too.
std::expected<std::vector<TraceRow>, StoreError> rows_by_ids(sqlite::Connection& connection,
                                                             std::span<const std::string> ids) {
  std::vector<TraceRow> rows;
  rows.reserve(ids.size());
  // Each chunk is ordered as the ids are, and each holds newer ids than the next.
  for (std::size_t first = 0; first < ids.size(); first += kTraceIdsPerStatement) {
    const std::span<const std::string> chunk = ids.subspan(first, std::min(kTraceIdsPerStatement, ids.size() - first));
    auto chunk_rows = query_trace_rows(
        connection,
        fmt::format("SELECT {} FROM traces WHERE id IN ({}) ORDER BY start DESC, id DESC", kTraceColumns,
                    placeholders(chunk.size())),
        text_params(chunk));
    if (!chunk_rows) return std::unexpected(std::move(chunk_rows.error()));
    std::move(chunk_rows->begin(), chunk_rows->end(), std::back_inserter(rows));
  }
  return rows;
}

// The newest of an issue's matching traces, as the list keeps them: by start, and of one start by
// id, highest first (SQLite's stable sort of the issue's ids left them in id order), ids compared by
// their stored bytes as SQLite compares them.
class Newest {
 public:
  explicit Newest(std::size_t limit) : limit_(limit) {}
  void offer(std::int64_t start, std::string_view id) {
    if (limit_ == 0) return;
    if (kept_.size() == limit_ && !newer(start, id, kept_.front())) return;
    kept_.push_back({start, std::string(id)});
    std::push_heap(kept_.begin(), kept_.end(), newer_first);
    if (kept_.size() > limit_) {
      std::pop_heap(kept_.begin(), kept_.end(), newer_first);
      kept_.pop_back();
    }
  }
  // Their ids, newest first.
  [[nodiscard]] std::vector<std::string> ids() && {
    std::sort(kept_.begin(), kept_.end(), newer_first);
    std::vector<std::string> out;
    out.reserve(kept_.size());
    for (Kept& kept : kept_) out.push_back(std::move(kept.id));
    return out;
  }

 private:
  struct Kept {
    std::int64_t start = 0;
    std::string id;
  };
  static bool newer(std::int64_t start, std::string_view id, const Kept& than) {
    return start != than.start ? start > than.start : id > std::string_view(than.id);
  }
  // Also the heap's order, which puts the oldest kept on top, the first to go.
  static bool newer_first(const Kept& a, const Kept& b) { return newer(a.start, a.id, b); }

  std::size_t limit_;
  std::vector<Kept> kept_;  // a heap by newer_first, at most limit_
};

// How the detail walks an issue's traces: the index walk and, for the statement of each range, its
// tables after FROM and the condition that keeps the issue's traces, with its parameters (bound
// after those of the walk).
struct DetailWalk {
  detail::IndexWalk index;
  std::string from;
  std::string condition;
  std::vector<SqlValue> params;
};

// By the issue's trace ids, each trace looked up; or, when the search's times hold fewer traces than
// the issue has occurred, by the start of the traces of those times, each asked whether it has the
// issue: the walk that reads fewer traces.
std::expected<DetailWalk, StoreError> detail_walk(sqlite::Connection& connection, std::string_view fingerprint,
                                                  std::int64_t occurrences, const PageTimes& times) {
  DetailWalk by_issue{issue_walk(fingerprint),
                      fmt::format("{} CROSS JOIN traces ON traces.id = issue_traces.trace_id", kIssueTraces), "1",
                      {}};
  if (!times.since && !times.until) return by_issue;
  // The issue's traces among them: issue_traces' primary key answers it by a seek.
  DetailWalk by_time{{"traces INDEXED BY traces_start", {}, {}, {"start"}},
                     "traces INDEXED BY traces_start",
                     "EXISTS (SELECT 1 FROM issue_traces WHERE issue_traces.fingerprint = ? AND "
                     "issue_traces.trace_id = traces.id)",
                     {std::string(fingerprint)}};
  std::vector<std::string> bounds;
  if (times.since) {
    bounds.emplace_back("start >= ?");
    by_time.index.params.emplace_back(*times.since);
  }
  if (times.until) {
    bounds.emplace_back("start < ?");
    by_time.index.params.emplace_back(*times.until);
  }
  by_time.index.where = fmt::format("{}", fmt::join(bounds, " AND "));
  // Counted no further than the issue's occurrences, so that the count costs no more than the walk.
  const std::int64_t most = std::clamp<std::int64_t>(occurrences, 0, kManyTraces);
  std::vector<SqlValue> params = by_time.index.params;
  params.emplace_back(most + 1);
  auto in_times = query_int64(connection,
                              fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM traces INDEXED BY traces_start WHERE {} "
                                          "LIMIT ?)",
                                          fmt::join(bounds, " AND ")),
                              std::move(params), "count the traces of the search's times");
  if (!in_times) return std::unexpected(std::move(in_times.error()));
  if (in_times->value_or(0) > most) return by_issue;
  return by_time;
}

// With `plain_sql`, every issue's endpoints come from the one statement the ranges stand for.
std::expected<std::vector<RowObject>, StoreError> matching_issues_by(const StoreReader& reader, std::string_view search,
                                                                     std::int64_t limit, bool plain_sql) {
  auto clause = build_where(search, kIssuesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));

  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!plain_sql) {
    clause = detail::issues_clause_in_ranges(*connection, search);
    if (!clause) return std::unexpected(std::move(clause.error()));
  }
  std::vector<SqlValue> params = std::move(clause->params);
  // A negative LIMIT would mean "every row" to SQLite, each with an endpoints query of its own.
  params.emplace_back(std::max<std::int64_t>(limit, 0));
  auto rows =
      query_rows(*connection, fmt::format("SELECT * FROM issues WHERE {} ORDER BY last_seen DESC LIMIT ?", clause->sql),
                 std::move(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (plain_sql) {
    for (RowObject& row : *rows) {
      auto endpoints = endpoints_by_sql(*connection, fingerprint_of(row));
      if (!endpoints) return std::unexpected(std::move(endpoints.error()));
      set_endpoints(row, std::move(*endpoints));
    }
    return rows;
  }
  std::vector<std::string> fingerprints;
  fingerprints.reserve(rows->size());
  std::int64_t occurrences = 0;  // of all listed issues: how many traces their endpoints come from
  for (const RowObject& row : *rows) {
    fingerprints.push_back(fingerprint_of(row));
    occurrences = std::clamp<std::int64_t>(integer_member(row, "occurrences"), 0, kManyTraces) + occurrences;
    occurrences = std::min(occurrences, kManyTraces);
  }
  // Fingerprints are the table's primary key: each listed once.
  auto endpoints = detail::endpoints_of_issues(*connection, fingerprints, occurrences);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  for (std::size_t i = 0; i < rows->size(); ++i) set_endpoints((*rows)[i], std::move((*endpoints)[i]));
  return rows;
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
  const std::string fingerprints[] = {std::string(fingerprint)};
  auto endpoints = detail::endpoints_of_issues(connection, fingerprints, 0);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  return std::move(endpoints->front());
}

std::expected<RowObject, StoreError> issue_row(sqlite::Connection& connection, RowObject row) {
  auto endpoints = issue_endpoints(connection, fingerprint_of(row));
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  set_endpoints(row, std::move(*endpoints));
  return row;
}

std::expected<std::vector<RowObject>, StoreError> matching_issues(const StoreReader& reader, std::string_view search,
                                                                  std::int64_t limit) {
  return matching_issues_by(reader, search, limit, false);
}

std::expected<std::vector<RowObject>, StoreError> detail::matching_issues_by_sql(const StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit) {
  return matching_issues_by(reader, search, limit, true);
}

namespace {

// The issues row of `fingerprint`, none when there is no such issue.
std::expected<std::optional<RowObject>, StoreError> issue_of(sqlite::Connection& connection,
                                                             std::string_view fingerprint) {
  auto issues = query_rows(connection, "SELECT * FROM issues WHERE fingerprint = ?", {std::string(fingerprint)});
  if (!issues) return std::unexpected(std::move(issues.error()));
  if (issues->empty()) return std::optional<RowObject>();
  return std::optional<RowObject>(std::move(issues->front()));
}

}  // namespace

std::expected<std::optional<RowObject>, StoreError> issue_detail(const StoreReader& reader,
                                                                 std::string_view fingerprint, std::string_view search,
                                                                 std::uint64_t buckets, std::size_t trace_limit) {
  // The issue's traces are narrowed by the traces page's keys: the detail shows traces, not issues.
  const std::int64_t now_before = now_micros();
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const std::int64_t now = now_micros();
  const std::optional<std::int64_t> since = time_bound(search, now, "since");
  const std::optional<std::int64_t> until = time_bound(search, now, "until");

  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto found = issue_of(*connection, fingerprint);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<RowObject>();
  RowObject issue = std::move(**found);
  auto walk = detail_walk(*connection, fingerprint, integer_member(issue, "occurrences"),
                          PageTimes{time_bound(search, now_before, "since"), until});
  if (!walk) return std::unexpected(std::move(walk.error()));

  // The series needs a few facts of every matching trace, the list only the ids of the newest: each
  // trace is read once, in ranges of the issue's trace ids, and only the listed rows are read whole.
  // Without a search those are every trace of the issue, and their endpoints are taken on the way
  // rather than read again.
  const bool whole_issue = clause->sql == kEmptySearchSql && clause->params.empty();
  detail::EndpointTable endpoint_table;
  detail::IssueEndpoints issue_endpoint_numbers;
  std::vector<TraceFacts> facts;
  Newest newest(trace_limit);
  auto walked = detail::for_each_range(
      *connection, walk->index, [&](const detail::KeyRange& range) -> std::expected<void, StoreError> {
        std::vector<SqlValue> params = walk->index.params;
        params.insert(params.end(), walk->params.begin(), walk->params.end());
        params.insert(params.end(), clause->params.begin(), clause->params.end());
        params.insert(params.end(), range.params.begin(), range.params.end());
        auto cursor = RowCursor::open(
            *connection,
            fmt::format("SELECT traces.id, traces.start, traces.duration, traces.status, traces.http_status, "
                        "traces.method, traces.route FROM {} WHERE ({}) AND {} AND ({}) AND {}",
                        walk->from, walk->index.where, walk->condition, clause->sql, range.condition),
            params, "read the traces of an issue");
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        const CursorFacts of(*cursor);
        for (;;) {
          auto more = cursor->next();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          facts.push_back(of.of(*cursor));
          newest.offer(facts.back().start, cursor->stored_bytes(0));
          if (!whole_issue) continue;
          const int route_type = cursor->stored_type(6);
          if (route_type == SQLITE_NULL) continue;
          const int method_type = cursor->stored_type(5);
          const detail::EndpointValue method = detail::EndpointValue::of(method_type, cursor->stored_bytes(5));
          const detail::EndpointValue route = detail::EndpointValue::of(route_type, cursor->stored_bytes(6));
          issue_endpoint_numbers.add(endpoint_table.number(method, route));
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));

  json::Value series = json::Array{};
  if (!facts.empty()) {
    // From the oldest matching trace when the search gives no since, as the rows by start would.
    const auto oldest = std::min_element(facts.begin(), facts.end(),
                                         [](const TraceFacts& a, const TraceFacts& b) { return a.start < b.start; });
    json::Object stats = trace_stats_of(facts, buckets, since.value_or(oldest->start), until.value_or(now));
    json::Value* member = stats.find("series");
    series = member != nullptr ? std::move(*member) : json::Value();
  }
  facts = {};

  const std::vector<std::string> latest_ids = std::move(newest).ids();
  auto latest = rows_by_ids(*connection, latest_ids);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto endpoints = whole_issue ? std::expected<std::vector<std::string>, StoreError>(
                                     endpoint_table.labels(issue_endpoint_numbers))
                               : issue_endpoints(*connection, fingerprint);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));

  json::Array traces;
  traces.reserve(latest->size());
  for (TraceRow& row : *latest) traces.emplace_back(std::move(row));
  set_endpoints(issue, std::move(*endpoints));
  issue.set("series", std::move(series));
  issue.set("traces", std::move(traces));
  return std::optional<RowObject>(std::move(issue));
}

std::expected<std::optional<RowObject>, StoreError> detail::issue_detail_by_sql(const StoreReader& reader,
                                                                                std::string_view fingerprint,
                                                                                std::string_view search,
                                                                                std::uint64_t buckets,
                                                                                std::size_t trace_limit) {
  auto clause = build_where(search, kTracesSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  const std::int64_t now = now_micros();
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto found = issue_of(*connection, fingerprint);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<RowObject>();
  RowObject issue = std::move(**found);
  std::vector<SqlValue> params{std::string(fingerprint)};
  params.insert(params.end(), clause->params.begin(), clause->params.end());
  auto rows = query_trace_rows(*connection,
                               fmt::format("SELECT {} FROM traces WHERE id IN (SELECT trace_id FROM issue_traces WHERE "
                                           "fingerprint = ?) AND ({}) ORDER BY start",
                                           kTraceColumns, clause->sql),
                               std::move(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Value series = json::Array{};
  if (!rows->empty()) {
    json::Object stats = trace_stats(*rows, buckets, time_bound(search, now, "since"),
                                     time_bound(search, now, "until").value_or(now));
    json::Value* member = stats.find("series");
    series = member != nullptr ? std::move(*member) : json::Value();
  }
  json::Array traces;
  for (auto row = rows->rbegin(); row != rows->rend() && traces.size() < trace_limit; ++row) {
    traces.emplace_back(std::move(*row));
  }
  auto endpoints = endpoints_by_sql(*connection, fingerprint);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  set_endpoints(issue, std::move(*endpoints));
  issue.set("series", std::move(series));
  issue.set("traces", std::move(traces));
  return std::optional<RowObject>(std::move(issue));
}

}  // namespace qb::store
