#pragma once
// The distinct values of the leading columns of an index, found a value at a time: each next tuple
// is one seek past the last, where SELECT DISTINCT reads every row. On a store of a hundred thousand
// traces the calls table holds millions of rows but a few hundred distinct (system, family, target,
// op), so the search box's lists and the navigation's systems take microseconds, not seconds.
//
// The seeks compare texts, so only tuples of texts are found this way: a NULL, a number or a blob
// that another writer of the file stored ends the walk with nothing, and the caller answers with
// its plain SELECT DISTINCT instead.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

using TextTuple = std::vector<std::string>;

// Every distinct tuple of `columns` among the rows of `table` whose `fixed` column equals
// `fixed_value` (none: all rows) and whose first column is greater than `above` (none: every
// value), in ascending order of the tuples. `columns` (and `fixed` before them) must be the
// leading columns of an index of `table`, and every name a constant of the caller's. Nothing when
// a value met is not text.
struct DistinctSeek {
  std::string_view table;
  std::vector<std::string_view> columns;
  std::optional<std::string_view> fixed;
  std::string fixed_value;
  std::optional<std::string> above;
};
[[nodiscard]] std::expected<std::optional<std::vector<TextTuple>>, StoreError> distinct_by_seeks(
    sqlite::Connection& connection, const DistinctSeek& seek);

}  // namespace qb::store::detail
