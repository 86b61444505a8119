#include "store/read/cursor_page.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/read/detail/distinct_seeks.hpp"
#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_value.hpp"
#include "store/search/search_time.hpp"

namespace qb::store {
namespace {

using Clock = std::chrono::steady_clock;

// SQLite calls the progress handler every this many steps of its machine: a few microseconds.
constexpr int kStepsPerCheck = 1000;

// Values of a covering index's first column past which a range reads the cursor's index instead:
// each value is a seek, and a run of the index to read, in every range.
constexpr std::size_t kMostCoveringValues = 64;

int past_deadline(void* deadline) { return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0; }

// Runs the statement to its end into `rows`, unless it runs longer than `budget`: then SQLite
// interrupts it and the answer is false, with `rows` emptied.
std::expected<bool, StoreError> read_within(sqlite::Connection& connection, const std::string& sql,
                                            std::vector<SqlValue> params, std::chrono::microseconds budget,
                                            std::vector<RowObject>& rows) {
  Clock::time_point deadline = Clock::now() + budget;
  sqlite3_progress_handler(connection.get(), kStepsPerCheck, past_deadline, &deadline);
  auto done =
      for_each_row(connection, sql, std::move(params), [&rows](RowObject&& row) { rows.push_back(std::move(row)); });
  sqlite3_progress_handler(connection.get(), 0, nullptr, nullptr);
  if (done) return true;
  if ((done.error().code & 0xff) != SQLITE_INTERRUPT) return std::unexpected(std::move(done.error()));
  rows.clear();
  return false;
}

// The page's rows (at most `wanted`) read range by range down the cursor's index, from the newest;
// each range's statement is the list's with the range's condition and LIMIT of the rows still
// wanted, so the ranges' rows one after the other are the one statement's.
std::expected<void, StoreError> walk_newest_first(sqlite::Connection& connection, const PagedList& list,
                                                  const Clause& clause, std::int64_t wanted,
                                                  std::optional<std::int64_t> before, const PageTimes& times,
                                                  std::vector<RowObject>& rows) {
  detail::IndexWalk walk;
  walk.from = fmt::format("{} INDEXED BY {}", list.table, list.cursor_index);
  walk.key = {list.cursor_sql};
  walk.descending = true;
  std::vector<std::string> bounds;
  const auto bound = [&](std::string_view op, std::int64_t value) {
    bounds.push_back(fmt::format("{} {} ?", list.cursor_sql, op));
    walk.params.emplace_back(value);
  };
  if (before) bound("<", *before);
  if (times.since) bound(">=", *times.since);
  if (times.until) bound("<", *times.until);
  walk.where = bounds.empty() ? "1" : fmt::format("{}", fmt::join(bounds, " AND "));

  bool covering = false;
  if (!list.covering_index.empty()) {
    auto present = has_index(connection, list.covering_index);
    if (!present) return std::unexpected(std::move(present.error()));
    covering = *present;
  }
  const std::string covered = fmt::format("{} INDEXED BY {}", list.table, list.covering_index);

  return detail::for_each_range_while(
      connection, walk, [&](const detail::KeyRange& range) -> std::expected<bool, StoreError> {
        std::vector<SqlValue> params = clause.params;
        params.insert(params.end(), walk.params.begin(), walk.params.end());
        params.insert(params.end(), range.params.begin(), range.params.end());
        std::string condition = fmt::format("({}) AND {} AND {}", clause.sql, walk.where, range.condition);
        std::string_view from = walk.from;
        if (covering) {
          // Asked again for each range: a value first written meanwhile has its rows read too.
          auto values = detail::distinct_by_seeks(connection, {covered, {list.covering_column}, {}, {}, {}});
          if (!values) return std::unexpected(std::move(values.error()));
          if (*values && (*values)->size() <= kMostCoveringValues) {
            from = covered;
            condition += fmt::format(" AND {} IN ({})", list.covering_column, placeholders((*values)->size()));
            for (detail::TextTuple& value : **values) params.emplace_back(std::move(value.front()));
          } else {
            covering = false;  // many values, or one that is not text: the cursor's index from here on
          }
        }
        params.emplace_back(wanted - static_cast<std::int64_t>(rows.size()));
        auto read = for_each_row(connection, fmt::format(fmt::runtime(list.select), from, condition),
                                 std::move(params), [&rows](RowObject&& row) { rows.push_back(std::move(row)); });
        if (!read) return std::unexpected(std::move(read.error()));
        return static_cast<std::int64_t>(rows.size()) < wanted;
      });
}

}  // namespace

CursorPage cursor_page(std::vector<RowObject> rows, std::int64_t limit, std::string_view cursor_column) {
  CursorPage page;
  const std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (rows.size() > keep) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
    if (!rows.empty()) {
      if (const json::Value* cursor = rows.back().find(cursor_column)) page.next = cursor->as_int64();
    }
  }
  page.rows = std::move(rows);
  return page;
}

std::int64_t page_sql_limit(std::int64_t limit) {
  if (limit < 0) return 1;
  return limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
}

PageTimes page_times(std::string_view search, std::int64_t now_before, std::int64_t now_after) {
  return {time_bound(search, now_before, "since"), time_bound(search, now_after, "until")};
}

std::expected<CursorPage, StoreError> query_page(sqlite::Connection& connection, const PagedList& list, Clause clause,
                                                 std::int64_t limit, std::optional<std::int64_t> before,
                                                 const PageTimes& times) {
  const std::int64_t wanted = page_sql_limit(limit);
  const std::chrono::microseconds budget = detail::range_pacing().whole_budget;
  std::vector<RowObject> rows;
  bool whole = false;
  if (budget.count() > 0) {
    std::string condition = clause.sql;
    std::vector<SqlValue> params = clause.params;
    if (before) {
      // Appended without parentheses: the clause puts each of its parts in parentheses.
      condition += fmt::format(" AND {} < ?", list.cursor_sql);
      params.emplace_back(*before);
    }
    params.emplace_back(wanted);
    auto read = read_within(connection, fmt::format(fmt::runtime(list.select), list.table, condition),
                            std::move(params), budget, rows);
    if (!read) return std::unexpected(std::move(read.error()));
    whole = *read;
  }
  if (!whole) {
    if (auto walked = walk_newest_first(connection, list, clause, wanted, before, times, rows); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  CursorPage page = cursor_page(std::move(rows), std::max<std::int64_t>(limit, 0), list.cursor_column);
  for (RowObject& row : page.rows) row = list.finish(std::move(row));
  return page;
}

}  // namespace qb::store
