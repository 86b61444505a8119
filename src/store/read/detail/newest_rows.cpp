/*
 * Runs one descending statement for each range that for_each_range_while supplies and streams the
 * rows through a single reused RowValues. The callback's bool stops the ranges, while `plain`
 * separately records whether an unexpected start was the reason.
 */
#include "store/read/detail/newest_rows.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_rows.hpp"

namespace qb::store::detail {

std::expected<bool, StoreError> walk_newest_rows(sqlite::Connection& connection, const NewestRows& walk,
                                                 const std::function<void(const RowValues&)>& each,
                                                 const std::function<bool()>& done) {
  std::int64_t read = 0;
  bool plain = true;
  const IndexWalk newest{fmt::format("{} INDEXED BY {}", walk.table, walk.index), "1", {}, {"start"}, true};
  RowValues row;
  auto walked = for_each_range_while(connection, newest, [&](const KeyRange& range) -> std::expected<bool, StoreError> {
    // The caller's parameters go first because the placeholders in `columns` stand before the
    // range's condition in the statement.
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    auto statement = prepare_bound(connection,
                                   fmt::format("SELECT start, rowid, {} FROM {} WHERE {} ORDER BY start DESC",
                                               walk.columns, newest.from, range.condition),
                                   params, "read the newest rows");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto more = step_into(*statement, row);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      ++read;
      // Rows before this one have already reached `each`, so a caller given false holds a partial
      // result.
      if (!row.is(0, SQLITE_INTEGER)) {
        plain = false;
        return false;
      }
      each(row);
    }
    // Tested between ranges only: with most_rows 100 and ranges of 60 rows, 120 are read.
    return !done() && read < walk.most_rows;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return plain;
}

}  // namespace qb::store::detail
