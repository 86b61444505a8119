#include "store/read/detail/call_tally.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/detail/rank_counter.hpp"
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

// Calls per group within one trace: a trace has a few keys.
using TraceCalls = std::vector<std::pair<std::size_t, std::int64_t>>;  // group, calls

void count_in(TraceCalls& calls, std::size_t group) {
  for (auto& [g, n] : calls) {
    if (g == group) {
      ++n;
      return;
    }
  }
  calls.emplace_back(group, 1);
}

// The groups' counters over the rows of a walk: key, trace_id, error, duration, start, hit.
class GroupCounter {
 public:
  explicit GroupCounter(CallOrder order) : order_(order) {}

  // False when a value is outside the tally's reach.
  bool add(const RowValues& row) {
    if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_TEXT) || !row.is(2, SQLITE_INTEGER) ||
        !row.is(3, SQLITE_INTEGER) || !row.is(4, SQLITE_INTEGER) || !row.is(5, SQLITE_INTEGER, true)) {
      return false;
    }
    const std::string_view key = row.text(0);
    if (group_ == nullptr || group_->key != key) {
      auto found = group_of_.find(key);
      if (found == group_of_.end()) {
        found = group_of_.emplace(key, groups_.size()).first;
        groups_.emplace_back().key = key;
      }
      group_index_ = found->second;
      group_ = &groups_[group_index_];
    }
    GroupTally& group = *group_;
    ++group.calls;
    const std::int64_t duration = row.integer(3);
    if (!add_non_negative(group.errors, row.integer(2)) || !add_non_negative(group.total, duration)) return false;
    group.slowest = std::max(group.slowest, duration);
    group.last_seen = std::max(group.last_seen, row.integer(4));
    if (row.type(5) == SQLITE_INTEGER) {
      const std::int64_t hit = row.integer(5);
      group.hits += hit == 1 ? 1 : 0;
      group.misses += hit == 0 ? 1 : 0;
    }

    // Calls per key and trace: where a key's calls of one trace all come while the trace does
    // (every order but time's), they are counted as the trace goes and end with it.
    const std::string_view trace = row.text(1);
    if (order_ == CallOrder::kTime) {
      auto found = by_trace_.find(trace);
      if (found == by_trace_.end()) found = by_trace_.emplace(trace, TraceCalls()).first;
      count_in(found->second, group_index_);
      return true;
    }
    if (trace_ != trace) {
      end_trace(in_trace_);
      trace_ = trace;
    }
    count_in(in_trace_, group_index_);
    return true;
  }

  // The groups heaviest first, at most `limit` (negative: all).
  std::vector<json::Object> rows(std::int64_t limit) && {
    end_trace(in_trace_);
    for (auto& [trace, calls] : by_trace_) end_trace(calls);
    // SQLite hands the groups to its ORDER BY in key order and gives equal totals back the other
    // way round: the greater key first.
    std::sort(groups_.begin(), groups_.end(), [](const GroupTally& a, const GroupTally& b) {
      return a.total != b.total ? a.total > b.total : a.key > b.key;
    });
    if (limit >= 0 && static_cast<std::uint64_t>(limit) < groups_.size()) {
      groups_.resize(static_cast<std::size_t>(limit));
    }
    std::vector<json::Object> rows;
    rows.reserve(groups_.size());
    for (const GroupTally& tally : groups_) rows.push_back(tally.row());
    return rows;
  }

 private:
  void end_trace(TraceCalls& calls) {
    for (const auto& [group, n] : calls) {
      ++groups_[group].traces;
      groups_[group].most_per_trace = std::max(groups_[group].most_per_trace, n);
    }
    calls.clear();
  }

  CallOrder order_;
  std::vector<GroupTally> groups_;
  base::TextMap<std::size_t> group_of_;  // key: index
  GroupTally* group_ = nullptr;          // of the row before
  std::size_t group_index_ = 0;
  std::string trace_;
  TraceCalls in_trace_;
  base::TextMap<TraceCalls> by_trace_;  // in the order of time only
};

// The summary's counters over the rows of a walk: trace_id, error, duration, hit, family.
class SummaryCounter {
 public:
  explicit SummaryCounter(CallOrder order) : order_(order) {}

  bool add(const RowValues& row) {
    if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_INTEGER) || !row.is(2, SQLITE_INTEGER) ||
        !row.is(3, SQLITE_INTEGER, true) || !row.is(4, SQLITE_TEXT)) {
      return false;
    }
    const std::int64_t duration = row.integer(2);
    if (!add_non_negative(errors_, row.integer(1)) || !add_non_negative(total_, duration)) return false;
    durations_.add(duration);
    if (in_run_ == 0 || trace_ != row.text(0)) {
      end_run();
      trace_ = row.text(0);
    }
    ++in_run_;
    if (row.type(3) == SQLITE_INTEGER) {
      const std::int64_t hit = row.integer(3);
      hits_ += hit == 1 ? 1 : 0;
      misses_ += hit == 0 ? 1 : 0;
    }
    const std::string_view family = row.text(4);
    if (!greatest_family_ || family > *greatest_family_) greatest_family_ = family;
    return true;
  }

  // Where ranges hold whole traces, a range's counts per trace are complete at its end.
  void end_range() {
    if (order_ != CallOrder::kKeyTraces) return;
    end_run();
    end_traces();
  }

  [[nodiscard]] std::uint64_t calls() const { return durations_.count(); }
  [[nodiscard]] const RankCounter& durations() const { return durations_; }

  // The summary but its p95.
  json::Object summary() {
    end_run();
    end_traces();
    const auto calls = static_cast<std::int64_t>(durations_.count());
    json::Object summary;
    summary.set("calls", calls);
    summary.set("errors", errors_);
    const bool cache = greatest_family_ == "cache";
    summary.set("hits", cache ? json::Value(hits_) : json::Value());
    summary.set("misses", cache ? json::Value(misses_) : json::Value());
    summary.set("total", total_);
    summary.set("traces", traces_);
    summary.set("most_per_trace", calls > 0 ? json::Value(most_) : json::Value());
    return summary;
  }

 private:
  void end_run() {
    if (in_run_ == 0) return;
    if (order_ == CallOrder::kTraces) {
      ++traces_;
      most_ = std::max(most_, in_run_);
    } else {
      auto found = per_trace_.find(std::string_view(trace_));
      if (found == per_trace_.end()) found = per_trace_.emplace(trace_, 0).first;
      found->second += in_run_;
    }
    in_run_ = 0;
  }
  void end_traces() {
    traces_ += static_cast<std::int64_t>(per_trace_.size());
    for (const auto& [id, n] : per_trace_) most_ = std::max(most_, n);
    per_trace_.clear();
  }

  CallOrder order_;
  std::int64_t errors_ = 0;
  std::int64_t total_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t misses_ = 0;
  std::optional<std::string> greatest_family_;
  RankCounter durations_{RankWindow{}};
  std::int64_t traces_ = 0;
  std::int64_t most_ = 0;
  // The run of calls of one trace being counted, and where runs of one trace may recur (by key, or
  // by time), the calls per trace of the range or the window.
  std::string trace_;
  std::int64_t in_run_ = 0;
  base::TextMap<std::int64_t> per_trace_;
};

// Steps `statement` to its end, handing each row to `add`: false when `add` gives up.
template <typename Add>
std::expected<bool, StoreError> each_row(sqlite::Statement& statement, Add&& add) {
  RowValues row;
  for (;;) {
    auto more = step_into(statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return true;
    if (!add(row)) return false;
  }
}

// The duration at 0-based `rank` of the calls matching `search`, counted on `counted` first and then,
// while that names only a run of durations, by walks over the calls of that run. Nothing when a
// duration met is no integer.
std::expected<std::optional<std::int64_t>, StoreError> duration_at(sqlite::Connection& connection,
                                                                   const CallWalk& walk, const CallSearch& search,
                                                                   const RankCounter& counted, std::uint64_t rank) {
  std::variant<std::int64_t, RankNarrower> found = counted.at(rank);
  while (const auto* narrower = std::get_if<RankNarrower>(&found)) {
    RankCounter run(narrower->window);
    bool reached = true;
    const Clause within{"duration BETWEEN ? AND ?", {narrower->window.low, narrower->window.high}};
    auto walked = walk_calls(connection, walk, search.clause, within, "duration",
                             [&](sqlite::Statement& statement) -> std::expected<bool, StoreError> {
                               auto done = each_row(statement, [&](const RowValues& row) {
                                 if (!row.is(0, SQLITE_INTEGER)) return false;
                                 run.add(row.integer(0));
                                 return true;
                               });
                               if (done) reached = *done;
                               return done;
                             });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!reached) return std::nullopt;
    // Calls written since the first walk may have emptied the run: the nearest value is its end.
    if (run.count() == 0) return narrower->window.low;
    found = run.at(std::min(narrower->rank, run.count() - 1));
  }
  return std::get<std::int64_t>(found);
}

}  // namespace

std::expected<std::optional<std::vector<json::Object>>, StoreError> tally_call_groups(sqlite::Connection& connection,
                                                                                      const CallSearch& search,
                                                                                      std::int64_t limit) {
  constexpr std::string_view kColumns = "key, trace_id, error, duration, start, hit";
  auto walk = choose_call_walk(connection, search, kColumns);
  if (!walk) return std::unexpected(std::move(walk.error()));
  GroupCounter counter(walk->order);
  bool reached = true;
  auto walked = walk_calls(connection, *walk, search.clause, {}, kColumns,
                           [&](sqlite::Statement& statement) -> std::expected<bool, StoreError> {
                             auto done = each_row(statement, [&](const RowValues& row) { return counter.add(row); });
                             if (done) reached = *done;
                             return done;
                           });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!reached) return std::nullopt;
  return std::optional<std::vector<json::Object>>(std::move(counter).rows(limit));
}

std::expected<std::optional<std::unordered_map<std::string, KeyFacts>>, StoreError> tally_key_facts(
    sqlite::Connection& connection, std::span<const std::string> keys) {
  std::unordered_map<std::string, KeyFacts> facts;
  for (std::size_t first = 0; first < keys.size(); first += kMostSeekKeys) {
    const std::size_t n = std::min(kMostSeekKeys, keys.size() - first);
    const std::vector<SqlValue> key_params(keys.begin() + static_cast<std::ptrdiff_t>(first),
                                           keys.begin() + static_cast<std::ptrdiff_t>(first + n));
    // The latest start of the key in `current`; the origin found last, tried first, as a key has a
    // few origins met again and again.
    KeyFacts* current = nullptr;
    std::string current_key;
    std::int64_t latest_start = 0;
    std::pair<const std::string, KeyFacts::Origin>* last_origin = nullptr;
    std::unordered_map<std::string, std::int64_t> latest_starts;
    bool reached = true;
    // Each key's calls come in the order of calls_group, in which SQLite's MAX(start) per key meets
    // them and keeps the first of equally late ones; ranges of traces keep that order.
    const auto each_range = [&](const KeyRange& range) -> std::expected<bool, StoreError> {
      std::vector<SqlValue> params = key_params;
      params.insert(params.end(), range.params.begin(), range.params.end());
      auto statement = prepare_bound(connection,
                                     fmt::format("SELECT key, start, origin, rowid FROM calls INDEXED BY calls_group "
                                                 "WHERE key IN ({}) AND {} ORDER BY key, trace_id",
                                                 placeholders(n), range.condition),
                                     params, "tally call keys");
      if (!statement) return std::unexpected(std::move(statement.error()));
      auto done = each_row(*statement, [&](const RowValues& row) {
        if (!row.is(0, SQLITE_TEXT) || !row.is(1, SQLITE_INTEGER) || !row.is(2, SQLITE_TEXT, true)) return false;
        const std::string_view key = row.text(0);
        if (current == nullptr || current_key != key) {
          if (current != nullptr) latest_starts[current_key] = latest_start;
          current_key = key;
          current = &facts[current_key];
          auto known = latest_starts.find(current_key);
          latest_start = known != latest_starts.end() ? known->second : 0;
          last_origin = nullptr;
        }
        const std::int64_t start = row.integer(1);
        const std::int64_t rowid = row.integer(3);
        if (!current->latest || start > latest_start) {
          current->latest = rowid;
          latest_start = start;
        }
        if (row.type(2) == SQLITE_NULL) return true;
        const std::string_view text = row.text(2);
        if (last_origin == nullptr || last_origin->first != text) {
          auto found = current->origins.find(text);
          if (found == current->origins.end()) found = current->origins.emplace(text, KeyFacts::Origin{0, rowid}).first;
          last_origin = &*found;
        }
        ++last_origin->second.n;
        last_origin->second.first = std::min(last_origin->second.first, rowid);
        return true;
      });
      if (done) reached = *done;
      return done;
    };
    if (auto walked = for_each_range_while(connection, trace_ranges(), each_range); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    if (!reached) return std::nullopt;
  }
  return std::optional<std::unordered_map<std::string, KeyFacts>>(std::move(facts));
}

std::expected<std::optional<json::Object>, StoreError> tally_calls_summary(sqlite::Connection& connection,
                                                                          const CallSearch& search) {
  constexpr std::string_view kColumns = "trace_id, error, duration, hit, family";
  auto walk = choose_call_walk(connection, search, kColumns);
  if (!walk) return std::unexpected(std::move(walk.error()));
  SummaryCounter counter(walk->order);
  bool reached = true;
  auto walked = walk_calls(connection, *walk, search.clause, {}, kColumns,
                           [&](sqlite::Statement& statement) -> std::expected<bool, StoreError> {
                             auto done = each_row(statement, [&](const RowValues& row) { return counter.add(row); });
                             if (done) reached = *done;
                             counter.end_range();
                             return done;
                           });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!reached) return std::nullopt;

  json::Object summary = counter.summary();
  if (counter.calls() == 0) {
    summary.set("p95", json::Value());
    return std::optional<json::Object>(std::move(summary));
  }
  // The nearest rank, as the plain SQL's ORDER BY duration LIMIT 1 OFFSET takes it.
  const std::uint64_t offset = (counter.calls() * 95 + 99) / 100 - 1;
  auto p95 = duration_at(connection, *walk, search, counter.durations(), offset);
  if (!p95) return std::unexpected(std::move(p95.error()));
  if (!*p95) return std::nullopt;
  summary.set("p95", **p95);
  return std::optional<json::Object>(std::move(summary));
}

}  // namespace qb::store::detail
