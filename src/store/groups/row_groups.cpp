/*
 * Feeds rows to one accumulator per group and collects the finished rows. RowGroups takes rows in
 * any order: add for each, then, if needs_rows_again says so, add_again for each, and finish last.
 * Groups are numbered by arrival, and the smallest place seen in each restores the stored order at
 * the end.
 */
#include "store/groups/row_groups.hpp"

#include <algorithm>
#include <numeric>

namespace qb::store {

GroupRow accumulate_group(AccumulatorFactory make, const PageGroup& group) {
  std::unique_ptr<GroupAccumulator> rows = make();
  std::int64_t place = 0;
  for (const RowObject* row : group.rows) rows->add(*row, place++);
  if (rows->needs_rows_again()) {
    // The count restarts so that each row has the same place in both passes.
    place = 0;
    for (const RowObject* row : group.rows) rows->add_again(*row, place++);
  }
  return rows->finish(group.key);
}

void RowGroups::add(const RowObject& row, std::int64_t place) {
  const std::size_t position = index_.position_of(row);
  if (position == groups_.size()) groups_.push_back({make_(), place});
  Group& group = groups_[position];
  // Rows arriving with places 7 and then 3 leave 3 here.
  group.first_place = std::min(group.first_place, place);
  group.rows->add(row, place);
}

bool RowGroups::needs_rows_again() const {
  return std::any_of(groups_.begin(), groups_.end(), [](const Group& g) { return g.rows->needs_rows_again(); });
}

void RowGroups::add_again(const RowObject& row, std::int64_t place) {
  // A key first seen now belongs to a row stored since the first pass: it has no group to join.
  const std::optional<std::size_t> position = index_.find(row);
  if (!position || *position >= groups_.size()) return;
  Group& group = groups_[*position];
  // One group's need sends every row round again, so groups that did not ask are skipped here.
  if (group.rows->needs_rows_again()) group.rows->add_again(row, place);
}

std::vector<GroupRow> RowGroups::finish() && {
  std::vector<std::size_t> order(groups_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Positions are sorted instead of the groups, since a position also finds the group's key. First
  // places 9, 2 and 5 give the order 1, 2, 0. Places are distinct, so no stable sort is needed.
  std::sort(order.begin(), order.end(),
            [this](std::size_t a, std::size_t b) { return groups_[a].first_place < groups_[b].first_place; });
  std::vector<GroupRow> rows;
  rows.reserve(groups_.size());
  for (std::size_t i : order) rows.push_back(groups_[i].rows->finish(index_.keys()[i]));
  return rows;
}

}  // namespace qb::store
