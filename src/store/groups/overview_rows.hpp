#pragma once
// The rows of the traces overview: one per group of traces of one kind and label (its lists of the
// slowest and the failing operations or endpoints), and one per kind of trace. Both carry the same
// four statistics:
//
//   calls    the number of rows
//   errors   rows whose status is "error" or whose http_status is at least 500
//   p95      the 95th percentile of the durations (0 for no rows)
//   slow     rows of at least the slow threshold, 500000 microseconds
//
//   OverviewGroupRow: calls, errors, kind, method, name, p95, route, slow, view
//     kind and name are the two parts of the group's key; method and route are the first (oldest)
//     row's for the kind "http", view the first row's for "websocket", null otherwise.
//   OverviewKindRow:  calls, errors, kind, p95, slow
//
// The rows are those of a SELECT of kTraceColumns, oldest first. Pure; the builders cannot fail.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "store/groups/page_group.hpp"

namespace qb::store {

[[nodiscard]] json::Object overview_stats(std::span<const RowObject* const> rows);
[[nodiscard]] json::Object overview_group_row(const PageGroup& group);
[[nodiscard]] json::Object overview_kind_row(const PageGroup& group);

// The same rows built from their rows' facts, fed one row at a time: the overview reads each
// trace's duration and error once for both of its groupings.
class OverviewStats {
 public:
  void add(std::int64_t duration, bool error);
  // Sets calls, errors, p95 and slow.
  void set_into(json::Object& row);

 private:
  std::vector<std::int64_t> durations_;
  std::int64_t errors_ = 0;
};

class OverviewGroup {
 public:
  // Keeps what the row needs of the group's first (oldest) row.
  explicit OverviewGroup(const RowObject& first);
  void add(std::int64_t duration, bool error) { stats_.add(duration, error); }
  [[nodiscard]] json::Object finish(std::string_view key);

 private:
  json::Value method_;
  json::Value route_;
  json::Value view_;
  OverviewStats stats_;
};

[[nodiscard]] json::Object overview_kind_row(std::string_view key, OverviewStats stats);

}  // namespace qb::store
