#include "store/groups/page_group.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "json/writer.hpp"

namespace qb::store {
namespace {

// Heterogeneous lookup: the key built into a reused buffer is looked up without a copy, and only
// a new group's key is stored.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

std::vector<PageGroup> group_rows(std::span<const RowObject> rows, GroupKey key) {
  std::vector<PageGroup> groups;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> position;
  std::string text;
  for (const RowObject& row : rows) {
    text.clear();
    key(row, text);
    if (auto found = position.find(std::string_view(text)); found != position.end()) {
      groups[found->second].rows.push_back(&row);
      continue;
    }
    position.emplace(text, groups.size());
    PageGroup& group = groups.emplace_back();
    group.key = text;
    group.rows.push_back(&row);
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
  const auto keep = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  if (keep < rows.size()) rows.resize(static_cast<std::size_t>(keep));
  return rows;
}

}  // namespace qb::store
