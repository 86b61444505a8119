/*
 * Counts issues and traces by kind, and picks out the call systems a service uses, by running a
 * short statement per key range and gathering the results in C++. Each public function first
 * checks the indexes its statements name, where it names any, then walks its ranges; the rows of a
 * range add to totals that outlive it. An answer has three outcomes: a result, an error when a
 * statement fails or a counted value has the wrong type, and nothing when an index is absent or
 * the data does not suit the walk. A walk's callback returns false to stop early, which counts as
 * success, so the reason for stopping is kept in a variable outside it.
 */
#include "store/read/detail/count_walks.hpp"

#include <fmt/format.h>

#include <utility>

#include "store/read/detail/trace_walks.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

namespace qb::store::detail {
namespace {

// Adds the statement's (kind, count) row; a kind that is not text or a count that is not an integer
// fails as a conversion of the binding would.
std::expected<void, StoreError> add_kind_count(KindCounts& counts, const sqlite::Statement& statement,
                                               std::string_view step) {
  // Checked before the reads below, since SQLite would convert a value of another type without
  // complaint: a NULL kind would be counted under the empty text.
  if (statement.column_type(0) != SQLITE_TEXT || statement.column_type(1) != SQLITE_INTEGER) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, step, "a kind or a count of the wrong type"));
  }
  // Adds instead of assigning, because a kind comes back once for every range that holds it: 3
  // errors in one range and 2 in the next make 5.
  counts[std::string(statement.column_text(0))] += statement.column_int64(1);
  return {};
}

// Whether every index is in the store: a store of this version written before them gets them from
// the agent's writer some time after its start, and the walks name them.
std::expected<bool, StoreError> has_indexes(sqlite::Connection& connection, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto present = has_index(connection, name);
    // Passes on either the failure or the first absent index's false; the names after it are not
    // looked up.
    if (!present || !*present) return present;
  }
  return true;
}

IndexWalk issues_by_rowid() { return {"issues", "1", {}, {"rowid"}}; }

// An issue of a range, read before its traces are looked at.
struct IssueOfRange {
  std::string fingerprint;
  // Kept apart from the text because a wrong type only matters once the issue turns out to belong
  // to the service.
  bool kind_is_text = false;
  std::string kind;
};

// Whether one of the issue's traces belongs to the service, its traces walked in ranges.
std::expected<bool, StoreError> seen_in_service(sqlite::Connection& connection, const std::string& fingerprint,
                                                std::string_view service) {
  // Stays false when the issue has no traces at all, as no range then sets it.
  bool seen = false;
  const IndexWalk traces{"issue_traces INDEXED BY sqlite_autoindex_issue_traces_1", "fingerprint = ?", {fingerprint},
                         {"trace_id"}};
  auto walked = walk_until(connection, traces, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    // The values follow the order of the question marks in the statement: fingerprint, the range's
    // bounds, service.
    std::vector<SqlValue> params = traces.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    params.emplace_back(std::string(service));
    auto statement = prepare_bound(
        connection,
        fmt::format("SELECT 1 FROM issue_traces INDEXED BY sqlite_autoindex_issue_traces_1 JOIN traces INDEXED BY "
                    "traces_lookup ON traces.id = issue_traces.trace_id WHERE issue_traces.fingerprint = ? AND {} AND "
                    "traces.service = ? LIMIT 1",
                    range.condition),
        params, "find an issue of a service");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto found = statement->step();
    if (!found) return std::unexpected(std::move(found.error()));
    seen = *found;
    // The first matching trace settles the answer, so the remaining ranges are not read.
    return !seen;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return seen;
}

}  // namespace

// Without a service, SQLite groups each range and the groups are added up. With one, each range's
// issues are read into memory and every issue is looked up among the service's traces, so an issue
// counts once however many of its traces match.
std::expected<std::optional<KindCounts>, StoreError> count_issue_kinds(sqlite::Connection& connection,
                                                                       std::optional<std::string_view> service,
                                                                       std::string_view step) {
  KindCounts counts;
  if (!service) {
    auto walked = for_each_range(connection, issues_by_rowid(), [&](const KeyRange& range) -> std::expected<void, StoreError> {
      auto statement = prepare_bound(
          connection, fmt::format("SELECT kind, COUNT(*) FROM issues WHERE {} GROUP BY kind", range.condition),
          range.params, "count issues");
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
        if (auto added = add_kind_count(counts, *statement, step); !added) return added;
      }
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return counts;
  }

  // A statement that names an absent index with INDEXED BY fails to prepare, so the answer is
  // nothing here instead of an error later.
  auto indexed = has_indexes(connection, {"sqlite_autoindex_issue_traces_1", "traces_lookup"});
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (!*indexed) return std::nullopt;
  // Tells a walk that gave up from one that reached its end, since both come back as success.
  bool plain = true;
  std::vector<IssueOfRange> issues;
  auto walked = walk_until(connection, issues_by_rowid(), [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    // The vector is shared by all ranges; left uncleared, issues of earlier ranges would be
    // counted again.
    issues.clear();
    {
      auto statement = prepare_bound(connection, fmt::format("SELECT fingerprint, kind FROM issues WHERE {}", range.condition),
                                     range.params, "count issues");
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // The fingerprint is bound again as text to find the issue's traces, and a value of
        // another type would not compare as the stored one does.
        if (statement->column_type(0) != SQLITE_TEXT) {
          plain = false;
          return false;
        }
        // The braces evaluate from left to right, so the kind's type is read before column_text,
        // which may convert the value.
        issues.push_back({std::string(statement->column_text(0)), statement->column_type(1) == SQLITE_TEXT,
                          std::string(statement->column_text(1))});
      }
    }  // the range's statement ends before its issues' traces are read
    for (const IssueOfRange& issue : issues) {
      auto seen = seen_in_service(connection, issue.fingerprint, *service);
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (!*seen) continue;
      // Comes after the service test, so a kind of the wrong type in another service's issue does
      // not fail the count.
      if (!issue.kind_is_text) {
        return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, step, "a kind or a count of the wrong type"));
      }
      ++counts[issue.kind];
    }
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!plain) return std::nullopt;
  return counts;
}

// Finds the distinct kinds first, then counts each range of start times for those kinds. A kind
// first written after that lookup is not in the list and is not counted.
std::expected<std::optional<TraceCounts>, StoreError> count_trace_kinds(sqlite::Connection& connection,
                                                                        std::optional<std::string_view> service,
                                                                        std::string_view step) {
  auto indexed = has_indexes(connection, {"traces_kind"});
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (!*indexed) return std::nullopt;
  // The ranges are of start times, found in traces_start, a tenth of traces_kind's width; each
  // range reads traces_kind once per kind, a seek to the range's start apiece.
  auto kinds = distinct_by_seeks(connection, {.table = "traces", .columns = {"kind"}});
  if (!kinds) return std::unexpected(std::move(kinds.error()));
  if (!*kinds) return std::nullopt;
  TraceCounts counts;
  // Without kinds there is nothing to walk, and the answer is zero counts, not nothing.
  if ((*kinds)->empty()) return counts;
  std::vector<SqlValue> kind_params;
  for (TextTuple& kind : **kinds) kind_params.emplace_back(std::move(kind.front()));

  const IndexWalk walk = rows_started("traces", "traces_start", {});
  auto walked = for_each_range(connection, walk, [&](const KeyRange& range) -> std::expected<void, StoreError> {
    // Bound in the statement's order: the kinds of the IN list, the range's bounds, then the
    // service if one was given.
    std::vector<SqlValue> params = kind_params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    if (service) params.emplace_back(std::string(*service));
    auto statement = prepare_bound(
        connection,
        fmt::format("SELECT kind, COUNT(*), SUM(kind = 'http' AND name LIKE 'GraphQL %') FROM traces INDEXED BY "
                    "traces_kind WHERE kind IN ({}) AND {}{} GROUP BY kind",
                    placeholders(kind_params.size()), range.condition, service ? " AND service = ?" : ""),
        params, "count traces");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      if (auto added = add_kind_count(counts.by_kind, *statement, step); !added) return added;
      // These traces are also in the http count: 10 http traces, 3 of them named "GraphQL ...",
      // give 10 under http and 3 here. A NULL sum, from a group whose names are all NULL, reads as
      // 0.
      counts.graphql += statement->column_int64(2);
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return counts;
}

// Keeps those of the given pairs, each a system and a family in that order, for which some trace
// of the service has a call. Every range tries only the pairs still missing, so the work shrinks
// as they are found.
std::expected<std::optional<std::vector<TextTuple>>, StoreError> service_call_systems(sqlite::Connection& connection,
                                                                                     std::string_view service,
                                                                                     std::vector<TextTuple> pairs) {
  auto indexed = has_indexes(connection, {"traces_kind", "calls_system"});
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (!*indexed) return std::nullopt;
  auto without_id = has_trace_without_id(connection);
  if (!without_id) return std::unexpected(std::move(without_id.error()));
  if (*without_id) return std::nullopt;

  std::vector<bool> found(pairs.size(), false);
  // Equals the number of false entries in found; the two change together.
  std::size_t missing = pairs.size();
  const IndexWalk walk = traces_by_kind();
  auto walked = walk_until(connection, walk, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    // Only an empty list of pairs gets here with none missing; otherwise the callback's last line
    // has already ended the walk.
    if (missing == 0) return false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (found[i]) continue;
      // The system comes first because its question mark is in the join, ahead of the range's
      // bounds, the service and the family. CROSS JOIN makes SQLite take the range's traces as the
      // outer loop and look up calls for each.
      std::vector<SqlValue> params{pairs[i][0]};
      params.insert(params.end(), range.params.begin(), range.params.end());
      params.emplace_back(std::string(service));
      params.emplace_back(pairs[i][1]);
      auto statement = prepare_bound(
          connection,
          fmt::format("SELECT 1 FROM {} CROSS JOIN calls INDEXED BY calls_system ON calls.system = ? AND calls.trace_id "
                      "= traces.id WHERE {} AND traces.service = ? AND calls.family = ? LIMIT 1",
                      walk.from, range.condition),
          params, "find a call system of a service");
      if (!statement) return std::unexpected(std::move(statement.error()));
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        found[i] = true;
        --missing;
      }
    }
    // Goes on while a pair is missing, so a pair the service never uses makes the walk read every
    // range.
    return missing > 0;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<TextTuple> present;
  // Keeps the order in which the pairs were given, whichever range found them.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (found[i]) present.push_back(std::move(pairs[i]));
  }
  return present;
}

}  // namespace qb::store::detail
