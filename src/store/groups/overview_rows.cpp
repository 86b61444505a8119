/*
 * Turns grouped trace rows into the JSON rows of the overview, by two routes that end in the same
 * code. A caller with a whole PageGroup has its rows walked here, while one that streams feeds
 * durations and error flags to the builders itself. Either way OverviewStats::set_into writes the
 * statistics, so both routes count alike. An OverviewGroup must be created from the group's oldest
 * row, fed every row including that one, and finished once.
 */
#include "store/groups/overview_rows.hpp"

#include <algorithm>
#include <string>

#include "store/groups/group_keys.hpp"
#include "store/read/trace_stats.hpp"

namespace qb::store {
namespace {

json::Value member_or_null(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? *value : json::Value();
}

OverviewStats stats_of(std::span<const RowObject* const> rows) {
  OverviewStats stats;
  for (const RowObject* row : rows) stats.add(integer_member(*row, "duration"), row_is_error(*row));
  return stats;
}

}  // namespace

void OverviewStats::add(std::int64_t duration, bool error) {
  durations_.push_back(duration);
  if (error) ++errors_;
}

// The durations are kept in full because the percentile needs them all. With none added, both
// counts and the slow count are 0.
void OverviewStats::set_into(json::Object& row) {
  row.set("calls", static_cast<std::int64_t>(durations_.size()));
  row.set("errors", errors_);
  row.set("p95", unsorted_percentile(durations_, 0.95));
  row.set("slow", static_cast<std::int64_t>(std::count_if(durations_.begin(), durations_.end(),
                                                         [](std::int64_t d) { return d >= kSlowThreshold; })));
}

OverviewGroup::OverviewGroup(const RowObject& first)
    : method_(member_or_null(first, "method")),
      route_(member_or_null(first, "route")),
      view_(member_or_null(first, "view")) {}

// The key "http\0GET /a" gives kind "http" and name "GET /a". The kept values are moved into the
// row, so a second call could not rely on them.
json::Object OverviewGroup::finish(std::string_view key) {
  const KeyParts parts = split_key(key);
  const bool http = parts.first == "http";
  json::Object row;
  row.set("kind", parts.first);
  row.set("name", parts.second);
  row.set("method", http ? std::move(method_) : json::Value());
  row.set("route", http ? std::move(route_) : json::Value());
  row.set("view", parts.first == "websocket" ? std::move(view_) : json::Value());
  stats_.set_into(row);
  return row;
}

json::Object overview_kind_row(std::string_view key, OverviewStats stats) {
  json::Object row;
  row.set("kind", key);
  stats.set_into(row);
  return row;
}

json::Object overview_stats(std::span<const RowObject* const> rows) {
  json::Object out;
  stats_of(rows).set_into(out);
  return out;
}

json::Object overview_group_row(const PageGroup& group) {
  // front() on an empty vector is undefined, so an empty group is built from an empty row: null
  // method, route and view, and zero counts.
  if (group.rows.empty()) return OverviewGroup(RowObject()).finish(group.key);
  OverviewGroup built(*group.rows.front());
  for (const RowObject* row : group.rows) built.add(integer_member(*row, "duration"), row_is_error(*row));
  return built.finish(group.key);
}

json::Object overview_kind_row(const PageGroup& group) { return overview_kind_row(group.key, stats_of(group.rows)); }

}  // namespace qb::store
