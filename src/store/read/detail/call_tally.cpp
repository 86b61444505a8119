#include "store/read/detail/call_tally.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/query_rows.hpp"

namespace qb::store::detail {
namespace {

struct GroupTally {
  std::string key;
  std::int64_t calls = 0;
  std::int64_t traces = 0;
  std::int64_t errors = 0;
  std::int64_t total = 0;
  std::int64_t slowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();
  std::int64_t most_per_trace = 0;
  std::int64_t hits = 0;
  std::int64_t misses = 0;

  [[nodiscard]] json::Object row() const {
    json::Object row;
    row.set("calls", calls);
    row.set("errors", errors);
    row.set("hits", hits);
    row.set("key", text_value(key));
    row.set("last_seen", last_seen);
    row.set("misses", misses);
    row.set("most_per_trace", most_per_trace);
    row.set("slowest", slowest);
    row.set("total", total);
    row.set("traces", traces);
    return row;
  }
};

// Whether the search begins with one system (the console's calls pages, "system:sql ..."): its calls
// are then read through calls_system, trace by trace.
bool of_one_system(const Clause& clause) { return clause.sql.starts_with("(system = ?)"); }

}  // namespace

std::expected<std::optional<std::vector<json::Object>>, StoreError> tally_call_groups(sqlite::Connection& connection,
                                                                                      const Clause& clause,
                                                                                      std::int64_t limit) {
  // Each key's calls of one trace come in one run: in the order of calls_system (trace, then key)
  // for one system's calls, else in that of calls_group (key, then trace).
  const bool by_trace = of_one_system(clause);
  auto statement = prepare_bound(connection,
                                 fmt::format("SELECT key, trace_id, error, duration, start, hit FROM calls WHERE {} "
                                             "ORDER BY {}",
                                             clause.sql, by_trace ? "trace_id, key" : "key, trace_id"),
                                 clause.params, "tally call groups");
  if (!statement) return std::unexpected(std::move(statement.error()));

  std::vector<GroupTally> groups;
  base::TextMap<std::size_t> group_of;  // key: index
  GroupTally* group = nullptr;
  std::string run_key;
  std::string run_trace;
  std::int64_t in_run = 0;
  const auto end_run = [&] {
    if (in_run == 0) return;
    ++group->traces;
    group->most_per_trace = std::max(group->most_per_trace, in_run);
    in_run = 0;
  };
  RowValues row;
  for (;;) {
    auto more = step_into(*statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_TEXT) || !row.is(2, SQLITE_INTEGER) ||
        !row.is(3, SQLITE_INTEGER) || !row.is(4, SQLITE_INTEGER) || !row.is(5, SQLITE_INTEGER, true)) {
      return std::optional<std::vector<json::Object>>();
    }
    const std::string_view key = row.text(0);
    const std::string_view trace = row.text(1);
    if (in_run == 0 || run_key != key || run_trace != trace) {
      end_run();
      if (group == nullptr || run_key != key) {
        auto found = group_of.find(key);
        if (found == group_of.end()) {
          found = group_of.emplace(key, groups.size()).first;
          groups.emplace_back().key = key;
        }
        group = &groups[found->second];
        run_key = key;
      }
      run_trace = trace;
    }
    ++in_run;
    ++group->calls;
    const std::int64_t duration = row.integer(3);
    if (!add_non_negative(group->errors, row.integer(2)) || !add_non_negative(group->total, duration)) {
      return std::optional<std::vector<json::Object>>();
    }
    group->slowest = std::max(group->slowest, duration);
    group->last_seen = std::max(group->last_seen, row.integer(4));
    if (row.type(5) == SQLITE_INTEGER) {
      const std::int64_t hit = row.integer(5);
      group->hits += hit == 1 ? 1 : 0;
      group->misses += hit == 0 ? 1 : 0;
    }
  }
  end_run();

  // SQLite hands the groups to its ORDER BY in key order and gives equal totals back the other way
  // round: the greater key first.
  std::sort(groups.begin(), groups.end(), [](const GroupTally& a, const GroupTally& b) {
    return a.total != b.total ? a.total > b.total : a.key > b.key;
  });
  if (limit >= 0 && static_cast<std::uint64_t>(limit) < groups.size()) groups.resize(static_cast<std::size_t>(limit));
  std::vector<json::Object> rows;
  rows.reserve(groups.size());
  for (const GroupTally& tally : groups) rows.push_back(tally.row());
  return std::optional<std::vector<json::Object>>(std::move(rows));
}

std::expected<std::optional<std::unordered_map<std::string, KeyFacts>>, StoreError> tally_key_facts(
    sqlite::Connection& connection, std::span<const std::string> keys) {
  std::vector<SqlValue> params(keys.begin(), keys.end());
  // The calls_group index is the order in which SQLite's MAX(start) per key meets the calls, which
  // decides between equally late ones.
  auto statement = prepare_bound(connection,
                                 fmt::format("SELECT key, start, origin, rowid FROM calls INDEXED BY calls_group WHERE "
                                             "key IN ({}) ORDER BY key",
                                             placeholders(keys.size())),
                                 params, "tally call keys");
  if (!statement) return std::unexpected(std::move(statement.error()));

  std::unordered_map<std::string, KeyFacts> facts;
  KeyFacts* current = nullptr;
  std::string current_key;
  std::int64_t latest_start = 0;
  std::pair<const std::string, KeyFacts::Origin>* last_origin = nullptr;
  const KeyFacts* last_origin_key = nullptr;
  RowValues row;
  for (;;) {
    auto more = step_into(*statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_INTEGER) || !row.is(2, SQLITE_TEXT, true)) {
      return std::optional<std::unordered_map<std::string, KeyFacts>>();
    }
    const std::string_view key = row.text(0);
    if (current == nullptr || current_key != key) {
      current_key = key;
      current = &facts[current_key];
    }
    const std::int64_t start = row.integer(1);
    const std::int64_t rowid = row.integer(3);
    if (!current->latest || start > latest_start) {
      current->latest = rowid;
      latest_start = start;
    }
    if (row.type(2) == SQLITE_NULL) continue;
    // A key has a few origins, met again and again: the last one found is tried first.
    const std::string_view text = row.text(2);
    if (last_origin == nullptr || last_origin_key != current || last_origin->first != text) {
      auto found = current->origins.find(text);
      if (found == current->origins.end()) found = current->origins.emplace(text, KeyFacts::Origin{0, rowid}).first;
      last_origin = &*found;
      last_origin_key = current;
    }
    ++last_origin->second.n;
    last_origin->second.first = std::min(last_origin->second.first, rowid);
  }
  return std::optional<std::unordered_map<std::string, KeyFacts>>(std::move(facts));
}

std::expected<std::optional<json::Object>, StoreError> tally_calls_summary(sqlite::Connection& connection,
                                                                          const Clause& clause) {
  // One system's calls come trace by trace (calls_system); any others in whatever order, counted
  // per trace in a table.
  const bool by_trace = of_one_system(clause);
  auto statement = prepare_bound(connection,
                                 fmt::format("SELECT trace_id, error, duration, hit, family FROM calls WHERE {}{}",
                                             clause.sql, by_trace ? " ORDER BY trace_id" : ""),
                                 clause.params, "tally calls summary");
  if (!statement) return std::unexpected(std::move(statement.error()));

  std::int64_t errors = 0;
  std::int64_t total = 0;
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::optional<std::string> greatest_family;
  std::vector<std::int64_t> durations;
  // Calls per trace, counted a run of one trace at a time.
  base::TextMap<std::int64_t> per_trace;
  std::int64_t traces = 0;
  std::int64_t most = 0;
  std::string trace;
  std::int64_t in_run = 0;
  const auto end_run = [&] {
    if (in_run == 0) return;
    if (by_trace) {
      ++traces;
      most = std::max(most, in_run);
    } else {
      auto found = per_trace.find(std::string_view(trace));
      if (found == per_trace.end()) found = per_trace.emplace(trace, 0).first;
      found->second += in_run;
    }
    in_run = 0;
  };
  RowValues row;
  for (;;) {
    auto more = step_into(*statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_INTEGER) || !row.is(2, SQLITE_INTEGER) ||
        !row.is(3, SQLITE_INTEGER, true) || !row.is(4, SQLITE_TEXT)) {
      return std::optional<json::Object>();
    }
    const std::int64_t duration = row.integer(2);
    if (!add_non_negative(errors, row.integer(1)) || !add_non_negative(total, duration)) {
      return std::optional<json::Object>();
    }
    durations.push_back(duration);
    if (in_run == 0 || trace != row.text(0)) {
      end_run();
      trace = row.text(0);
    }
    ++in_run;
    if (row.type(3) == SQLITE_INTEGER) {
      const std::int64_t hit = row.integer(3);
      hits += hit == 1 ? 1 : 0;
      misses += hit == 0 ? 1 : 0;
    }
    const std::string_view family = row.text(4);
    if (!greatest_family || family > *greatest_family) greatest_family = family;
  }
  end_run();
  if (!by_trace) {
    traces = static_cast<std::int64_t>(per_trace.size());
    for (const auto& [id, n] : per_trace) most = std::max(most, n);
  }

  const auto calls = static_cast<std::int64_t>(durations.size());
  json::Object summary;
  summary.set("calls", calls);
  summary.set("errors", errors);
  const bool cache = greatest_family == "cache";
  summary.set("hits", cache ? json::Value(hits) : json::Value());
  summary.set("misses", cache ? json::Value(misses) : json::Value());
  summary.set("total", total);
  summary.set("traces", traces);
  summary.set("most_per_trace", calls > 0 ? json::Value(most) : json::Value());
  if (calls > 0) {
    // The nearest rank, as the plain SQL's ORDER BY duration LIMIT 1 OFFSET takes it.
    const std::uint64_t offset = (static_cast<std::uint64_t>(calls) * 95 + 99) / 100 - 1;
    const auto at = durations.begin() + static_cast<std::ptrdiff_t>(offset);
    std::nth_element(durations.begin(), at, durations.end());
    summary.set("p95", *at);
  } else {
    summary.set("p95", json::Value());
  }
  return std::optional<json::Object>(std::move(summary));
}

}  // namespace qb::store::detail
