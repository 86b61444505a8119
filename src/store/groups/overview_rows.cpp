#include "store/groups/overview_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "store/groups/group_keys.hpp"
#include "store/read/trace_stats.hpp"

namespace qb::store {
namespace {

json::Value first_row_member(const PageGroup& group, std::string_view key) {
  const json::Value* value = group.rows.empty() ? nullptr : group.rows.front()->find(key);
  return value != nullptr ? *value : json::Value();
}

void add_stats(json::Object& row, std::span<const RowObject* const> rows) {
  for (auto& [key, value] : overview_stats(rows)) row.set(key, std::move(value));
}

}  // namespace

json::Object overview_stats(std::span<const RowObject* const> rows) {
  std::vector<std::int64_t> durations;
  durations.reserve(rows.size());
  std::int64_t errors = 0;
  for (const RowObject* row : rows) {
    durations.push_back(integer_member(*row, "duration"));
    if (row_is_error(*row)) ++errors;
  }
  std::sort(durations.begin(), durations.end());
  json::Object stats;
  stats.set("calls", static_cast<std::int64_t>(rows.size()));
  stats.set("errors", errors);
  stats.set("p95", percentile(durations, 0.95));
  stats.set("slow", static_cast<std::int64_t>(std::count_if(durations.begin(), durations.end(),
                                                            [](std::int64_t d) { return d >= kSlowThreshold; })));
  return stats;
}

json::Object overview_group_row(const PageGroup& group) {
  const KeyParts parts = split_key(group.key);
  const bool http = parts.first == "http";
  json::Object row;
  row.set("kind", parts.first);
  row.set("name", parts.second);
  row.set("method", http ? first_row_member(group, "method") : json::Value());
  row.set("route", http ? first_row_member(group, "route") : json::Value());
  row.set("view", parts.first == "websocket" ? first_row_member(group, "view") : json::Value());
  add_stats(row, group.rows);
  return row;
}

json::Object overview_kind_row(const PageGroup& group) {
  json::Object row;
  row.set("kind", group.key);
  add_stats(row, group.rows);
  return row;
}

}  // namespace qb::store
