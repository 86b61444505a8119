#include "store/read/detail/distinct_seeks.hpp"

#include <fmt/format.h>

#include <utility>

namespace qb::store::detail {
namespace {

// "SELECT c0, c1 FROM t WHERE f = ? AND c0 = ? AND c1 > ? ORDER BY c0, c1 LIMIT 1": the first tuple
// after one that agrees with it on the first `equal` columns and is past it in the next. With
// `equal` at -1: the first tuple of all (past `above` when that is set).
std::string next_tuple_sql(const DistinctSeek& seek, int equal) {
  std::string columns;
  for (std::string_view column : seek.columns) {
    if (!columns.empty()) columns += ", ";
    columns += column;
  }
  std::string where;
  const auto add = [&where](std::string_view condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (seek.fixed) add(fmt::format("{} = ?", *seek.fixed));
  if (equal < 0) {
    if (seek.above) add(fmt::format("{} > ?", seek.columns.front()));
  } else {
    for (int i = 0; i < equal; ++i) add(fmt::format("{} = ?", seek.columns[static_cast<std::size_t>(i)]));
    add(fmt::format("{} > ?", seek.columns[static_cast<std::size_t>(equal)]));
  }
  return fmt::format("SELECT {0} FROM {1}{2} ORDER BY {0} LIMIT 1", columns, seek.table, where);
}

}  // namespace

std::expected<std::optional<std::vector<TextTuple>>, StoreError> distinct_by_seeks(sqlite::Connection& connection,
                                                                                  const DistinctSeek& seek) {
  const int width = static_cast<int>(seek.columns.size());
  std::vector<sqlite::Statement> next;  // by the number of leading columns kept equal
  for (int equal = -1; equal < width; ++equal) {
    auto statement = connection.prepare(next_tuple_sql(seek, equal), "seek the next distinct values");
    if (!statement) return std::unexpected(std::move(statement.error()));
    next.push_back(std::move(*statement));
  }

  std::vector<TextTuple> tuples;
  // Runs the statement that keeps `equal` columns of `last` (the first one for -1); nothing found
  // gives false, a value that is not text gives nothing at all.
  const auto step = [&](int equal, const TextTuple* last) -> std::expected<std::optional<bool>, StoreError> {
    sqlite::Statement& statement = next[static_cast<std::size_t>(equal + 1)];
    statement.reset();
    int parameter = 1;
    if (seek.fixed) statement.bind(parameter++, std::string_view(seek.fixed_value));
    if (equal < 0) {
      if (seek.above) statement.bind(parameter++, std::string_view(*seek.above));
    } else {
      for (int i = 0; i <= equal; ++i) statement.bind(parameter++, std::string_view((*last)[static_cast<std::size_t>(i)]));
    }
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<bool>(false);
    TextTuple tuple;
    tuple.reserve(seek.columns.size());
    for (int column = 0; column < width; ++column) {
      if (statement.column_type(column) != SQLITE_TEXT) return std::optional<bool>();
      tuple.emplace_back(statement.column_text(column));
    }
    tuples.push_back(std::move(tuple));
    return std::optional<bool>(true);
  };

  auto found = step(-1, nullptr);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::vector<TextTuple>>();
  bool more = **found;
  while (more) {
    more = false;
    const TextTuple last = tuples.back();
    // The deepest column moves first: the next tuple keeps as many leading values as it can.
    for (int equal = width - 1; equal >= 0 && !more; --equal) {
      auto next_found = step(equal, &last);
      if (!next_found) return std::unexpected(std::move(next_found.error()));
      if (!*next_found) return std::optional<std::vector<TextTuple>>();
      more = **next_found;
    }
  }
  return std::optional<std::vector<TextTuple>>(std::move(tuples));
}

}  // namespace qb::store::detail
