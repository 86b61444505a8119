#include "store/groups/row_groups.hpp"


namespace qb::store {

GroupRow accumulate_group(AccumulatorFactory make, const PageGroup& group) {
  std::unique_ptr<GroupAccumulator> rows = make();
  for (const RowObject* row : group.rows) rows->add(*row);
  return rows->finish(group.key);
}

void RowGroups::add(const RowObject& row) {
  const std::size_t position = index_.position_of(row);
  if (position == groups_.size()) groups_.push_back(make_());
  groups_[position]->add(row);
}

std::vector<GroupRow> RowGroups::finish() && {
  std::vector<GroupRow> rows;
  rows.reserve(groups_.size());
  for (std::size_t i = 0; i < groups_.size(); ++i) rows.push_back(groups_[i]->finish(index_.keys()[i]));
  return rows;
}

}  // namespace qb::store
