#pragma once
// Grouping trace rows as the query delivers them. A view over a hundred thousand traces cannot
// afford to hold a row object per trace (a kilobyte or more each, freed and faulted in again on
// every call): it hands each row to the accumulator of its group as soon as the row is read, and
// keeps only what the groups count. The groups, their order (that of their first row) and the rows
// each one sees (in query order) are those of group_rows over the same rows.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/groups/page_group.hpp"

namespace qb::store {

// What one group keeps of its rows, and the row it becomes.
class GroupAccumulator {
 public:
  virtual ~GroupAccumulator() = default;
  // The group's rows, one at a time, in query order; the row may be gone after the call.
  virtual void add(const RowObject& row) = 0;
  // The group's row, once every row was added (at least one); `key` is the group's key text.
  [[nodiscard]] virtual GroupRow finish(std::string_view key) = 0;
};
using AccumulatorFactory = std::unique_ptr<GroupAccumulator> (*)();

// The row of a group whose rows are all at hand: each added to a fresh accumulator, in order.
[[nodiscard]] GroupRow accumulate_group(AccumulatorFactory make, const PageGroup& group);

// Rows grouped by a key text as they come, one accumulator per group. Used by one thread.
class RowGroups {
 public:
  RowGroups(GroupKey key, AccumulatorFactory make) : index_(key), make_(make) {}

  void add(const RowObject& row);
  // Each group's row, the groups in the order of their first row.
  [[nodiscard]] std::vector<GroupRow> finish() &&;

 private:
  GroupIndex index_;
  AccumulatorFactory make_;
  std::vector<std::unique_ptr<GroupAccumulator>> groups_;  // by position in index_
};

}  // namespace qb::store
