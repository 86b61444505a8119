#include "store/groups/stats_row.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace qb::store {

RowObject stats_row_of(const RowObject& row) {
  // The columns of kTraceStatsColumns.
  static constexpr std::array<std::string_view, 7> kMembers = {"db_time", "duration", "http_status", "issues",
                                                               "queries", "start",    "status"};
  std::vector<RowObject::Member> members;
  members.reserve(kMembers.size());  // one allocation per trace: there may be a hundred thousand
  for (std::string_view key : kMembers) {
    if (const json::Value* value = row.find(key)) members.emplace_back(std::string(key), *value);
  }
  return RowObject::from_unsorted(std::move(members));
}

}  // namespace qb::store
