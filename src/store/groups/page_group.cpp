/*
 * Assigns rows to groups by key text, renders JSON values as that text, and ranks finished rows by
 * total. GroupIndex holds the numbering: a key's position in its map is also its index in keys_,
 * and group_rows keeps its own vector in step with it. Ranking is separate and reads nothing but
 * each row's "total".
 */
#include "store/groups/page_group.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace qb::store {

std::size_t GroupIndex::position_of(const RowObject& row) {
  text_.clear();
  key_(row, text_);
  if (auto found = positions_.find(std::string_view(text_)); found != positions_.end()) return found->second;
  // The size is taken before the push, so it is the index the new key is about to get: the third
  // distinct key gets 2.
  positions_.emplace(text_, keys_.size());
  keys_.push_back(text_);
  return keys_.size() - 1;
}

std::optional<std::size_t> GroupIndex::find(const RowObject& row) {
  text_.clear();
  key_(row, text_);
  if (auto found = positions_.find(std::string_view(text_)); found != positions_.end()) return found->second;
  return std::nullopt;
}

std::vector<PageGroup> group_rows(std::span<const RowObject> rows, GroupKey key) {
  GroupIndex index(key);
  std::vector<PageGroup> groups;
  for (const RowObject& row : rows) {
    const std::size_t position = index.position_of(row);
    // Equality means the key is new, since index and groups grow together by one. The group must
    // exist before the row's address is stored in it.
    if (position == groups.size()) groups.push_back({index.keys()[position], {}});
    groups[position].rows.push_back(&row);
  }
  return groups;
}

void append_value_text(std::string& out, const json::Value* value) {
  if (value == nullptr || value->is_null()) {
    out += "None";
  } else if (const std::string* text = value->as_string()) {
    out += *text;
  } else {
    json::append_compact(out, *value);
  }
}

std::string value_text(const json::Value* value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

std::int64_t total_of(const GroupRow& row) {
  const json::Value* total = row.find("total");
  return total != nullptr ? total->as_int64().value_or(0) : 0;
}

void order_by_total(std::vector<GroupRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const GroupRow& a, const GroupRow& b) { return total_of(a) > total_of(b); });
}

std::vector<GroupRow> top_by_total(std::vector<GroupRow> rows, std::int64_t limit) {
  order_by_total(rows);
  // Clamping comes before the cast: -1 as unsigned would be huge and keep every row. The
  // comparison below stops resize from padding a short list with empty rows.
  const auto keep = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  if (keep < rows.size()) rows.resize(static_cast<std::size_t>(keep));
  return rows;
}

}  // namespace qb::store
