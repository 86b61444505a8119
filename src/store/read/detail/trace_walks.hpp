#pragma once
// The walks of the traces table that the services map, the counts and the search box's values cut
// into key ranges (key_ranges.hpp): which index each walks, by which key, and the checks that
// decide whether a walk fits a store.
//
// traces_kind and traces_lookup are a few hundred bytes a trace wide where a row of `traces` is
// tens of kilobytes, so these walks read the narrow index and not the rows; only a walk of a short
// time range (traces_start) reads the rows it finds.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/read/detail/key_ranges.hpp"
#include "store/sqlite/connection.hpp"
#include "store/store_error.hpp"

namespace qb::store::detail {

// Every trace through traces_kind by (kind, start, id), under the name `as`: the index holds a
// trace's kind, start, id, name, route and service among others.
[[nodiscard]] IndexWalk traces_by_kind(std::string_view as = "traces");
// The traces of one kind through traces_kind by (start, id), under the name `as`.
[[nodiscard]] IndexWalk traces_of_kind(std::string_view kind, std::string_view as = "traces");
// Every trace by id, its ranges found in the narrowest index that orders them so (the id's own);
// traces_lookup holds the same order with id, service, start, duration, status, method, route,
// issues, queries and attrs, for the ranges' statements to read.
[[nodiscard]] IndexWalk traces_by_id();

// A time range of a search, on the `start` columns: [since, until), either end open.
struct TimeRange {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;

  [[nodiscard]] bool bounded() const { return since.has_value() || until.has_value(); }
  // "start >= ? AND start < ?" (the parts there are) on `column`, and its parameters appended to `params`.
  [[nodiscard]] std::string condition(std::string_view column, std::vector<SqlValue>& params) const;
};

// The time range `search` asks for by its since: and until: (see search_time.hpp's time_bound).
// `before` is the clock read before the search was compiled and `after` after it: since counts
// from the one, until from the other, so that the range is never narrower than the compiled
// clause's, which still filters.
[[nodiscard]] TimeRange search_time_range(std::string_view search, std::int64_t before, std::int64_t after);

// The walk of the rows of `table` (under the name `as`, when given) whose `start` lies in the range,
// through `index` (an index on start alone), by start: rows of one start fall into one range.
[[nodiscard]] IndexWalk rows_started(std::string_view table, std::string_view index, const TimeRange& range,
                                     std::string_view as = {});

// for_each_range with a way out: `each` gives false to end the walk there (no error), as a read
// that has found all it looks for does.
[[nodiscard]] std::expected<void, StoreError> walk_until(
    sqlite::Connection& connection, const IndexWalk& walk,
    const std::function<std::expected<bool, StoreError>(const KeyRange&)>& each);

// How many entries of a walk by time make it worth taking instead of the walk of a whole narrow
// index: as many as `ranges` ranges of the first size of the range pacing (20,000 traces for 10
// ranges). A walk by time reads each row it finds from the table, which costs what some hundred
// index entries do, and counts apart what it cannot count in the groups' order. Tests that make
// ranges of a few entries so make every time range long.
[[nodiscard]] std::int64_t most_entries_by_time(int ranges);

// Whether the walk holds more than `entries` index entries: one statement that steps at most that many.
[[nodiscard]] std::expected<bool, StoreError> walk_longer_than(sqlite::Connection& connection, const IndexWalk& walk,
                                                              std::int64_t entries);

// Whether a trace without an id is stored, which only another writer of the file stores (SQLite
// lets a text primary key hold NULL). A walk keyed by the id leaves it out of every range, so a read
// that walks so answers by its plain statement then.
[[nodiscard]] std::expected<bool, StoreError> has_trace_without_id(sqlite::Connection& connection);

}  // namespace qb::store::detail
