#include "store/read/call_reads.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"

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

// The key's latest call in the whole store, by key.
std::expected<std::unordered_map<std::string, RowObject>, StoreError> samples_of(sqlite::Connection& connection,
                                                                                 const std::vector<SqlValue>& keys) {
  // SQLite gives a bare column beside MAX() from the row that holds the maximum: the rowid of a
  // call with the latest start of its key.
  auto latest = query_rows(connection,
                           fmt::format("SELECT rowid AS id, MAX(start) FROM calls WHERE key IN ({}) GROUP BY key",
                                       placeholders(keys.size())),
                           keys);
  if (!latest) return std::unexpected(std::move(latest.error()));
  std::vector<SqlValue> rowids;
  rowids.reserve(latest->size());
  for (const RowObject& row : *latest) {
    const json::Value* id = row.find("id");
    if (std::optional<std::int64_t> rowid = id != nullptr ? id->as_int64() : std::nullopt) rowids.emplace_back(*rowid);
  }
  // The text first: the parameters are moved into the call.
  const std::string sql =
      fmt::format("SELECT key, trace_id AS sample_trace, span_id AS sample_span, {} FROM calls WHERE rowid IN ({})",
                  kSampleColumns, placeholders(rowids.size()));
  auto rows = query_rows(connection, sql, std::move(rowids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::string, RowObject> samples;
  for (RowObject& row : *rows) samples.insert_or_assign(text_of(row, "key"), std::move(row));
  return samples;
}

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
  struct Best {
    std::int64_t n = 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::string origin;
  };
  std::unordered_map<std::string, Best> best;
  for (const RowObject& row : *rows) {
    const std::int64_t n = integer_of(row, "n");
    const std::int64_t first = integer_of(row, "first");
    Best& current = best[text_of(row, "key")];
    if (n > current.n || (n == current.n && first < current.first)) current = {n, first, text_of(row, "origin")};
  }
  std::unordered_map<std::string, std::string> origins;
  origins.reserve(best.size());
  for (auto& [key, entry] : best) origins.emplace(key, std::move(entry.origin));
  return origins;
}

}  // namespace

std::expected<std::vector<json::Object>, StoreError> call_groups(const StoreReader& reader, std::string_view search,
                                                                 std::int64_t limit) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto clause = build_where(search, kCallsSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  clause->params.emplace_back(limit);
  // The covering index calls_group holds every column the grouping and the page's filters read.
  auto groups = query_rows(
      *connection,
      fmt::format("SELECT key, SUM(n) AS calls, COUNT(*) AS traces, SUM(errors) AS errors, SUM(total) AS total, "
                  "MAX(slowest) AS slowest, MAX(last) AS last_seen, MAX(n) AS most_per_trace, SUM(hits) AS hits, "
                  "SUM(misses) AS misses FROM (SELECT key, COUNT(*) AS n, SUM(error) AS errors, SUM(duration) AS "
                  "total, MAX(duration) AS slowest, MAX(start) AS last, COALESCE(SUM(hit = 1), 0) AS hits, "
                  "COALESCE(SUM(hit = 0), 0) AS misses FROM calls INDEXED BY calls_group WHERE {} GROUP BY key, "
                  "trace_id) GROUP BY key ORDER BY total DESC LIMIT ?",
                  clause->sql),
      std::move(clause->params));
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (groups->empty()) return std::vector<json::Object>();

  std::vector<SqlValue> keys;
  keys.reserve(groups->size());
  for (const RowObject& group : *groups) keys.emplace_back(text_of(group, "key"));
  auto samples = samples_of(*connection, keys);
  if (!samples) return std::unexpected(std::move(samples.error()));
  auto origins = origins_of(*connection, std::move(keys));
  if (!origins) return std::unexpected(std::move(origins.error()));

  for (RowObject& group : *groups) {
    const std::string key = text_of(group, "key");
    std::optional<RowObject> sample;
    if (auto found = samples->find(key); found != samples->end()) {
      sample = std::move(found->second);
      samples->erase(found);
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
    const auto origin = origins->find(key);
    group.set("origin", origin != origins->end() ? json::Value(origin->second) : json::Value());
  }
  return std::move(*groups);
}

std::expected<json::Object, StoreError> calls_summary(const StoreReader& reader, std::string_view search) {
  auto clause = build_where(search, kCallsSearch);
  if (!clause) return std::unexpected(std::move(clause.error()));
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto totals = query_rows(
      *connection,
      fmt::format("SELECT COUNT(*) AS calls, COUNT(DISTINCT trace_id) AS traces, COALESCE(SUM(error), 0) AS errors, "
                  "COALESCE(SUM(duration), 0) AS total, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 1), "
                  "0) END AS hits, CASE WHEN MAX(family) = 'cache' THEN COALESCE(SUM(hit = 0), 0) END AS misses FROM "
                  "calls WHERE {}",
                  clause->sql),
      clause->params);
  if (!totals) return std::unexpected(std::move(totals.error()));
  json::Object summary = totals->empty() ? json::Object() : std::move(totals->back());
  const std::int64_t calls = std::max<std::int64_t>(integer_of(summary, "calls"), 0);

  auto most = query_int64(
      *connection,
      fmt::format("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM calls WHERE {} GROUP BY trace_id)", clause->sql),
      clause->params, "most calls per trace");
  if (!most) return std::unexpected(std::move(most.error()));

  std::optional<std::int64_t> p95;
  if (calls > 0) {
    // Nearest rank: the duration at offset ceil(calls * 95 / 100) - 1 of the sorted durations, so
    // 1 call gives its own, 20 calls the 19th shortest, 100 calls the 95th.
    const std::uint64_t offset = (static_cast<std::uint64_t>(calls) * 95 + 99) / 100 - 1;
    clause->params.emplace_back(static_cast<std::int64_t>(offset));
    auto duration = query_int64(
        *connection, fmt::format("SELECT duration FROM calls WHERE {} ORDER BY duration LIMIT 1 OFFSET ?", clause->sql),
        std::move(clause->params), "95th percentile of call durations");
    if (!duration) return std::unexpected(std::move(duration.error()));
    p95 = *duration;
  }
  summary.set("most_per_trace", most->has_value() ? json::Value(**most) : json::Value());
  summary.set("p95", p95 ? json::Value(*p95) : json::Value());
  return summary;
}

}  // namespace qb::store
