#pragma once
// Grouping trace rows as a read delivers them. A view over a hundred thousand traces cannot afford
// to hold a row object per trace (a kilobyte or more each, freed and faulted in again on every
// call): it hands each row to the accumulator of its group as soon as the row is read, and keeps
// only what the groups count.
//
// A group takes some values from its first row, the one stored first, and the groups come in the
// order of their first rows: what group_rows gives over the same rows in the order they were
// stored. The rows may come in any order: each comes with its place in the stored order (its
// rowid), and what depends on the order is decided by those places, not by when a row came.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/groups/page_group.hpp"

namespace qb::store {

// What one group keeps of its rows, and the row it becomes.
class GroupAccumulator {
 public:
  virtual ~GroupAccumulator() = default;
  // The group's rows, one at a time and in any order, each with its place in the stored order
  // (places are distinct); the row may be gone after the call.
  virtual void add(const RowObject& row, std::int64_t place) = 0;
  // Whether finish() needs the rows once more, in any order, through add_again: a value summed in
  // the stored order that the sum of the rows as they came cannot give exactly.
  [[nodiscard]] virtual bool needs_rows_again() const { return false; }
  virtual void add_again(const RowObject& /*row*/, std::int64_t /*place*/) {}
  // The group's row, once every row was added (at least one); `key` is the group's key text.
  [[nodiscard]] virtual GroupRow finish(std::string_view key) = 0;
};
using AccumulatorFactory = std::unique_ptr<GroupAccumulator> (*)();

// The row of a group whose rows are all at hand, in the stored order.
[[nodiscard]] GroupRow accumulate_group(AccumulatorFactory make, const PageGroup& group);

// Rows grouped by a key text as they come, one accumulator per group. Used by one thread.
class RowGroups {
 public:
  RowGroups(GroupKey key, AccumulatorFactory make) : index_(key), make_(make) {}

  void add(const RowObject& row, std::int64_t place);
  // Whether some group needs the rows again (GroupAccumulator::needs_rows_again); they then go
  // to add_again, every row of the read once more, in any order.
  [[nodiscard]] bool needs_rows_again() const;
  void add_again(const RowObject& row, std::int64_t place);
  // Each group's row, the groups in the order of their first rows.
  [[nodiscard]] std::vector<GroupRow> finish() &&;

 private:
  struct Group {
    std::unique_ptr<GroupAccumulator> rows;
    std::int64_t first_place;
  };
  GroupIndex index_;
  AccumulatorFactory make_;
  std::vector<Group> groups_;  // by position in index_
};

}  // namespace qb::store
