#pragma once
// The pieces every grouped view shares: trace rows grouped by a key text built from each row, the
// key text of one JSON value, and the order of grouped rows by their total time.
//
//   rows (query order) --group_rows(key)--> groups (first-seen order) --builder--> GroupRows
//                                                                --top_by_total(limit)--> page
//
// The pages and views that read many traces group them as they are read instead (GroupIndex here,
// RowGroups in row_groups.hpp), with the same groups in the same order. The functions are pure; a
// GroupIndex belongs to one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_map.hpp"
#include "json/value.hpp"
#include "store/read/query_rows.hpp"

namespace qb::store {

// The rows that share one key text, in the order the query returned them; never empty. The rows
// stay where the query put them: a group points into them, so grouping copies no row and one list
// of rows can be grouped twice (the traces overview does). The rows must outlive the group.
struct PageGroup {
  std::string key;
  std::vector<const RowObject*> rows;
};

// One grouped row of a page or view: a key-sorted JSON object (it serializes in byte order of its
// keys). The ordering reads only its integer "total".
using GroupRow = json::Object;

// Appends the key text of one row to `out` (which the caller has emptied). A plain function, so a
// page's key costs no allocation of its own per row.
using GroupKey = void (*)(const RowObject& row, std::string& out);

// The groups that rows fall into by their key texts, numbered in the order of their first row. One
// pass, a hash lookup per row, no copy of a key already seen.
class GroupIndex {
 public:
  explicit GroupIndex(GroupKey key) : key_(key) {}
  // The position of the row's group; a key not seen before gets the next position.
  [[nodiscard]] std::size_t position_of(const RowObject& row);
  // The position of the row's group when its key was seen before; none otherwise.
  [[nodiscard]] std::optional<std::size_t> find(const RowObject& row);
  // The key text of each group, by position.
  [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }

 private:
  GroupKey key_;
  std::vector<std::string> keys_;
  base::TextMap<std::size_t> positions_;
  std::string text_;  // the key of the row at hand, reused
};

// Groups `rows` by `key`: each group's rows in query order, the groups in the order of their first
// row. Values of different JSON kinds with one text (the text "5" and the number 5; null and the
// text "None") share a group. One pass, a hash lookup per row.
[[nodiscard]] std::vector<PageGroup> group_rows(std::span<const RowObject> rows, GroupKey key);

// The text of a value in keys and labels: "None" for null (and for a missing member, nullptr), a
// string as it is, anything else as its compact JSON text (true, 5, 2.5, [1,2], {"a":1}).
[[nodiscard]] std::string value_text(const json::Value* value);
void append_value_text(std::string& out, const json::Value* value);

// The integer "total" of a grouped row; 0 when it is missing, not a number, a floating-point number
// (even a whole one) or an integer beyond the signed 64-bit range.
[[nodiscard]] std::int64_t total_of(const GroupRow& row);

// Stable sort by total_of, largest first: rows of equal totals keep their order.
void order_by_total(std::vector<GroupRow>& rows);

// order_by_total, then the first max(limit, 0) rows.
[[nodiscard]] std::vector<GroupRow> top_by_total(std::vector<GroupRow> rows, std::int64_t limit);

}  // namespace qb::store
