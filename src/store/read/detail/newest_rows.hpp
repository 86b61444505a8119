#pragma once
// The newest rows of a table first, through its index on start alone, in ranges of that index
// (key_ranges.hpp): for the reads that look for the latest row of each of a few keys and stop once
// every key has met its own, instead of walking every row of the keys.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read/detail/column_values.hpp"
#include "store/sql_value.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

struct NewestRows {
  std::string_view table;    // "calls"
  std::string_view index;    // its index on (start) alone
  std::string columns;  // selected after start and rowid, which are columns 0 and 1
  std::vector<SqlValue> params;  // of `columns`
  std::int64_t most_rows = 0;    // the rows read before the walk gives up
};

// Hands each row to `each`, newest first (of equal starts in rowid order), range by range. Each
// range holds every row of its start values, so `done`, asked at the end of each range, may rely on
// a key met in it having all its rows of that start there; the walk also ends after the range that
// passes `most_rows` rows. False when a start of another type than the writer stores came first:
// such a value sorts among or above the others, and the plain MAX weighs it where the walk can't.
[[nodiscard]] std::expected<bool, StoreError> walk_newest_rows(sqlite::Connection& connection, const NewestRows& walk,
                                                               const std::function<void(const RowValues&)>& each,
                                                               const std::function<bool()>& done);

}  // namespace qb::store::detail
