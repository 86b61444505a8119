#include "store/read/call_reads.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/call_tally.hpp"
#include "store/read/detail/key_seeks.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"

// The reads count in C++ over walks in ranges (detail/call_tally.hpp). Their plain SQL below answers
// only a store holding values another writer of the file stored (a duration with a fraction, a text
// where a number is due, sums past 64 bits), and holds the tallies to their answers in the tests. It
// runs as whole statements: SQLite sums such values as doubles in the order it meets them, and sums
// of ranges added up afterwards could round differently.

namespace qb::store {
namespace {

// The columns a group takes from its sample call, each under its own name.
constexpr std::string_view kSampleColumns = "system, family, target, op, template, name, statement, vendor, via";
constexpr std::string_view kSampleMembers[] = {"system",    "family", "target", "op",           "template",   "name",
                                               "statement", "vendor", "via",    "sample_trace", "sample_span"};

std::string text_of(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::int64_t integer_of(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

// The rowid of each key's latest call in the whole store.
std::expected<std::vector<SqlValue>, StoreError> latest_rowids_of(sqlite::Connection& connection,
                                                                  const std::vector<SqlValue>& keys) {
  // SQLite gives a bare column beside MAX() from the row that holds the maximum: the rowid of a
  // call with the latest start of its key, of equally late ones the first in calls_group's order.
  auto latest = query_rows(connection,
                           fmt::format("SELECT rowid AS id, MAX(start) FROM calls INDEXED BY calls_group WHERE key IN "
                                       "({}) GROUP BY key",
                                       placeholders(keys.size())),
                           keys);
  if (!latest) return std::unexpected(std::move(latest.error()));
  std::vector<SqlValue> rowids;
  rowids.reserve(latest->size());
  for (const RowObject& row : *latest) {
    const json::Value* id = row.find("id");
    if (std::optional<std::int64_t> rowid = id != nullptr ? id->as_int64() : std::nullopt) rowids.emplace_back(*rowid);
  }
  return rowids;
}

// The sample calls at `rowids`, by key: a seek each, in statements of at most kSamplesAtOnce.
constexpr std::size_t kSamplesAtOnce = 256;
std::expected<std::unordered_map<std::string, RowObject>, StoreError> samples_at(sqlite::Connection& connection,
                                                                                const std::vector<SqlValue>& rowids) {
  std::unordered_map<std::string, RowObject> samples;
  for (std::size_t first = 0; first < rowids.size(); first += kSamplesAtOnce) {
    const std::size_t n = std::min(kSamplesAtOnce, rowids.size() - first);
    auto rows = query_rows(
        connection,
        fmt::format("SELECT key, trace_id AS sample_trace, span_id AS sample_span, {} FROM calls WHERE rowid IN ({})",
                    kSampleColumns, placeholders(n)),
        std::vector<SqlValue>(rowids.begin() + static_cast<std::ptrdiff_t>(first),
                              rowids.begin() + static_cast<std::ptrdiff_t>(first + n)));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (RowObject& row : *rows) samples.insert_or_assign(text_of(row, "key"), std::move(row));
  }
  return samples;
}

// Per key, the origin seen most often; of equally frequent origins the one whose first stored call
// is the oldest row.
class OriginChoice {
 public:
  void offer(const std::string& key, std::string origin, std::int64_t n, std::int64_t first) {
    Best& current = best_[key];
    if (n > current.n || (n == current.n && first < current.first)) current = {n, first, std::move(origin)};
  }
  std::unordered_map<std::string, std::string> origins() && {
    std::unordered_map<std::string, std::string> origins;
    origins.reserve(best_.size());
    for (auto& [key, entry] : best_) origins.emplace(key, std::move(entry.origin));
    return origins;
  }

 private:
  struct Best {
    std::int64_t n = 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::string origin;
  };
  std::unordered_map<std::string, Best> best_;
};

// The origin seen most often among all the key's calls, by key; of equally frequent origins the
// one whose first stored call is the oldest row. Keys whose calls carry no origin are absent.
std::expected<std::unordered_map<std::string, std::string>, StoreError> origins_of(sqlite::Connection& connection,
                                                                                   std::vector<SqlValue> keys) {
  const std::string sql = fmt::format(
      "SELECT key, origin, COUNT(*) AS n, MIN(rowid) AS first FROM calls WHERE key IN ({}) AND origin IS NOT NULL "
      "GROUP BY key, origin",
      placeholders(keys.size()));
  auto rows = query_rows(connection, sql, std::move(keys));
  if (!rows) return std::unexpected(std::move(rows.error()));
  OriginChoice choice;
  for (const RowObject& row : *rows) {
    choice.offer(text_of(row, "key"), text_of(row, "origin"), integer_of(row, "n"), integer_of(row, "first"));
  }
  return std::move(choice).origins();
}

// What the tally found of the keys, as the statements above give it: the sample calls' rowids and
// each key's best origin.
std::vector<SqlValue> latest_rowids_in(const std::unordered_map<std::string, detail::KeyFacts>& facts) {
  std::vector<SqlValue> rowids;
  rowids.reserve(facts.size());
  for (const auto& [key, fact] : facts) {
    if (fact.latest) rowids.emplace_back(*fact.latest);
  }
  return rowids;
}
std::unordered_map<std::string, std::string> origins_in(const std::unordered_map<std::string, detail::KeyFacts>& facts) {
  OriginChoice choice;
  for (const auto& [key, fact] : facts) {
    for (const auto& [origin, seen] : fact.origins) choice.offer(key, origin, seen.n, seen.first);
  }
  return std::move(choice).origins();
}

// The grouped counters of the plain SQL: calls per key and trace, then per key.
std::expected<std::vector<RowObject>, StoreError> grouped_by_sql(sqlite::Connection& connection, Clause clause,
                                                                 std::int64_t limit) {
  clause.params.emplace_back(limit);
  // The covering index calls_group holds every column the grouping and the page's filters read.
  return query_rows(
      connection,
      fmt::format("SELECT key, SUM(n) AS calls, COUNT(*) AS traces, SUM(errors) AS errors, SUM(total) AS total, "
                  "MAX(slowest) AS slowest, MAX(last) AS last_seen, MAX(n) AS most_per_trace, SUM(hits) AS hits, "
                  "SUM(misses) AS misses FROM (SELECT key, COUNT(*) AS n, SUM(error) AS errors, SUM(duration) AS "
                  "total, MAX(duration) AS slowest, MAX(start) AS last, COALESCE(SUM(hit = 1), 0) AS hits, "
                  "COALESCE(SUM(hit = 0), 0) AS misses FROM calls INDEXED BY calls_group WHERE {} GROUP BY key, "
                  "trace_id) GROUP BY key ORDER BY total DESC LIMIT ?",
                  clause.sql),
      std::move(clause.params));
}

// Each group completed with its key's sample call and best origin (`samples` is consumed).
void complete_groups(std::vector<RowObject>& groups, std::unordered_map<std::string, RowObject>& samples,
                     const std::unordered_map<std::string, std::string>& origins) {
  for (RowObject& group : groups) {
    const std::string key = text_of(group, "key");
    std::optional<RowObject> sample;
    if (auto found = samples.find(key); found != samples.end()) {
      sample = std::move(found->second);
      samples.erase(found);
    }
    const json::Value* family = sample ? sample->find("family") : nullptr;
    if (family == nullptr || family->as_string() == nullptr || *family->as_string() != "cache") {
      group.set("hits", json::Value());
      group.set("misses", json::Value());
    }
    for (std::string_view member : kSampleMembers) {
      json::Value* value = sample ? sample->find(member) : nullptr;
      group.set(std::string(member), value != nullptr ? std::move(*value) : json::Value());
    }
    const auto origin = origins.find(key);
    group.set("origin", origin != origins.end() ? json::Value(origin->second) : json::Value());
  }
}

// call_groups, counted in C++ unless `plain_sql` or a value outside the tallies' reach.
std::expected<std::vector<json::Object>, StoreError> call_groups_by(const StoreReader& reader, std::string_view search,
                                                                    std::int64_t limit, bool plain_sql) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto compiled = detail::compile_call_search(search);
  if (!compiled) return std::unexpected(std::move(compiled.error()));

  std::optional<std::vector<RowObject>> groups;
  if (!plain_sql) {
    auto tallied = detail::tally_call_groups(*connection, *compiled, limit);
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    groups = std::move(*tallied);
  }
  if (!groups) {
    auto grouped = grouped_by_sql(*connection, std::move(compiled->clause), limit);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    groups = std::move(*grouped);
  }
  if (groups->empty()) return std::vector<json::Object>();

  std::vector<std::string> keys;
  keys.reserve(groups->size());
  for (const RowObject& group : *groups) keys.push_back(text_of(group, "key"));
  std::optional<std::unordered_map<std::string, detail::KeyFacts>> facts;
  if (!plain_sql) {
    auto seeked = detail::seek_key_facts(*connection, keys);
    if (!seeked) return std::unexpected(std::move(seeked.error()));
    facts = std::move(seeked->facts);
    if (!seeked->left.empty()) {
      auto tallied = detail::tally_key_facts(*connection, seeked->left);
      if (!tallied) return std::unexpected(std::move(tallied.error()));
      if (*tallied) {
        facts->merge(**tallied);
      } else {
        facts.reset();
      }
    }
  }
  std::vector<SqlValue> rowids;
  std::unordered_map<std::string, std::string> origins;
  if (facts) {
    rowids = latest_rowids_in(*facts);
    origins = origins_in(*facts);
  } else {
    const std::vector<SqlValue> key_params(keys.begin(), keys.end());
    auto latest = latest_rowids_of(*connection, key_params);
    if (!latest) return std::unexpected(std::move(latest.error()));
    rowids = std::move(*latest);
    auto found = origins_of(*connection, key_params);
    if (!found) return std::unexpected(std::move(found.error()));
    origins = std::move(*found);
  }
  auto samples = samples_at(*connection, rowids);
  if (!samples) return std::unexpected(std::move(samples.error()));
  complete_groups(*groups, *samples, origins);
  return std::move(*groups);
}

// The summary's plain SQL: totals, the most calls in one trace, and the percentile.
std::expected<json::Object, StoreError> summary_by_sql(sqlite::Connection& connection, Clause clause) {
  auto totals = query_rows(
      connection,
      fmt::format("SELECT COUNT(*) AS calls, COUNT(DISTINCT trace_id) AS traces, COALESCE(SUM(error), 0) AS errors, "
                  "COALESCE(SUM(duration), 0) AS total, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 1), "
                  "0) END AS hits, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 0), 0) END AS misses FROM "
                  "calls WHERE {}",
                  clause.sql),
      clause.params);
  if (!totals) return std::unexpected(std::move(totals.error()));
  json::Object summary = totals->empty() ? json::Object() : std::move(totals->back());
  const std::int64_t calls = std::max<std::int64_t>(integer_of(summary, "calls"), 0);

  auto most = query_int64(
      connection,
      fmt::format("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM calls WHERE {} GROUP BY trace_id)", clause.sql),
      clause.params, "most calls per trace");
  if (!most) return std::unexpected(std::move(most.error()));

  std::optional<std::int64_t> p95;
  if (calls > 0) {
    // Nearest rank: the duration at offset ceil(calls * 95 / 100) - 1 of the sorted durations, so
    // 1 call gives its own, 20 calls the 19th shortest, 100 calls the 95th.
    const std::uint64_t offset = (static_cast<std::uint64_t>(calls) * 95 + 99) / 100 - 1;
    clause.params.emplace_back(static_cast<std::int64_t>(offset));
    auto duration = query_int64(
        connection, fmt::format("SELECT duration FROM calls WHERE {} ORDER BY duration LIMIT 1 OFFSET ?", clause.sql),
        std::move(clause.params), "95th percentile of call durations");
    if (!duration) return std::unexpected(std::move(duration.error()));
    p95 = *duration;
  }
  summary.set("most_per_trace", most->has_value() ? json::Value(**most) : json::Value());
  summary.set("p95", p95 ? json::Value(*p95) : json::Value());
  return summary;
}

std::expected<json::Object, StoreError> calls_summary_by(const StoreReader& reader, std::string_view search,
                                                         bool plain_sql) {
  auto compiled = detail::compile_call_search(search);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!plain_sql) {
    auto tallied = detail::tally_calls_summary(*connection, *compiled);
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    if (*tallied) return std::move(**tallied);
  }
  return summary_by_sql(*connection, std::move(compiled->clause));
}

}  // namespace

std::expected<std::vector<json::Object>, StoreError> call_groups(const StoreReader& reader, std::string_view search,
                                                                 std::int64_t limit) {
  return call_groups_by(reader, search, limit, false);
}

std::expected<json::Object, StoreError> calls_summary(const StoreReader& reader, std::string_view search) {
  return calls_summary_by(reader, search, false);
}

namespace detail {

std::expected<std::vector<json::Object>, StoreError> call_groups_by_sql(const StoreReader& reader,
                                                                        std::string_view search, std::int64_t limit) {
  return call_groups_by(reader, search, limit, true);
}

std::expected<json::Object, StoreError> calls_summary_by_sql(const StoreReader& reader, std::string_view search) {
  return calls_summary_by(reader, search, true);
}

}  // namespace detail

}  // namespace qb::store
