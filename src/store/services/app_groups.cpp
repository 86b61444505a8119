/*
 * Adds up the traces that a search keeps into one row per service and role, using a sorted map in
 * place of SQL's GROUP BY. tally_app_groups first chooses what to walk: the traces of a short time
 * range by their start, or else all traces by id through an index. Both ways hand their rows to
 * add_app_row, and a row it refuses ends the walk. An empty optional means that there is no tally
 * to use, while an empty vector is a valid answer for a search that keeps no trace.
 */
#include "store/services/app_groups.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/detail/page_walks.hpp"
#include "store/read/query_value.hpp"

namespace qb::store {
namespace {

// A time range of up to 10 ranges' worth of traces (20,000) is walked through traces_start and each
// trace's row read; a longer one is cheaper as a walk of a whole narrow index.
constexpr int kAppRangesByTime = 10;

using detail::add_non_negative;
using detail::RowValues;
using detail::step_into;
using detail::text_value;

// An app's key in the statement's order: the service, then the role with NULL first, bytewise.
struct AppKey {
  std::string service;
  std::optional<std::string> role;
  // Where just one of two keys has a role, the one without it is less: (shop, none) comes before
  // (shop, web). Two keys without a role compare equal, so their traces share one group.
  bool operator<(const AppKey& other) const {
    if (service != other.service) return service < other.service;
    if (role.has_value() != other.role.has_value()) return !role.has_value();
    return role.has_value() && *role < *other.role;
  }
};

// Running values of one app. last_seen starts at the lowest integer so that the first row's start
// replaces it, and an entry of greatest stays empty until a trace has that attribute.
struct AppGroup {
  std::int64_t traces = 0;
  std::int64_t errors = 0;
  std::int64_t total = 0;
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();
  std::array<std::optional<std::string>, 3> greatest;  // language, version, framework
};

// The id first, the key of a walk in pages.
constexpr std::string_view kAppColumns =
    "id, service, qb_attr(attrs, 'service.role'), status, duration, start, qb_attr(attrs, 'telemetry.sdk.language'), "
    "qb_attr(attrs, 'process.runtime.version'), qb_attr(attrs, 'quillbrook.framework')";
// Positions in kAppColumns, so the two must change together. The version and framework have no
// name here: they are read as kAppLanguage + 1 and + 2.
enum AppColumn : int { kAppId, kAppService, kAppRole, kAppStatus, kAppDuration, kAppStart, kAppLanguage };

// Adds the row to its group; false when it holds a value outside the tally's reach.
bool add_app_row(std::map<AppKey, AppGroup>& groups, AppKey& key, const RowValues& row) {
  // SQLite can store a value of another type than its column declares, hence the checks before
  // reading; the role alone may be NULL.
  if (!row.is(kAppService, SQLITE_TEXT) || !row.is(kAppRole, SQLITE_TEXT, true) || !row.is(kAppStatus, SQLITE_TEXT) ||
      !row.is(kAppDuration, SQLITE_INTEGER) || !row.is(kAppStart, SQLITE_INTEGER)) {
    return false;
  }
  key.service = row.text(kAppService);
  if (row.type(kAppRole) == SQLITE_NULL) {
    // The key is reused from row to row, so the role of the row before would otherwise remain.
    key.role.reset();
  } else {
    key.role = row.text(kAppRole);
  }
  AppGroup& group = groups[key];
  ++group.traces;
  group.errors += row.text(kAppStatus) == "error" ? 1 : 0;
  // The row is half counted when this fails, which does no harm because the caller then drops all
  // groups.
  if (!add_non_negative(group.total, row.integer(kAppDuration))) return false;
  group.last_seen = std::max(group.last_seen, row.integer(kAppStart));
  for (int i = 0; i < 3; ++i) {
    const int column = kAppLanguage + i;
    // Skipped as MAX skips NULL, so it never replaces a value found earlier.
    if (row.type(column) == SQLITE_NULL) continue;
    if (row.type(column) != SQLITE_TEXT) return false;
    const std::string_view value = row.text(column);
    std::optional<std::string>& greatest = group.greatest[static_cast<std::size_t>(i)];
    // Compared as text, byte by byte, as MAX does in SQL: "3.9" is greater than "3.12" because '9'
    // comes after '1'.
    if (!greatest || value > *greatest) greatest = value;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_app_groups(
    sqlite::Connection& connection, const Clause& clause, const detail::TimeRange& time_range) {
  using Rows = std::optional<std::vector<RowObject>>;
  // Asked before the choice of walk, so a store without this index gets no tally even for a short
  // time range.
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (!*lookup) return Rows();

  // The traces of a short time range read from the table; else every trace by id, read from
  // traces_lookup, which holds every column the statement reads.
  std::optional<detail::IndexWalk> walk;
  std::string reading;
  bool by_time = false;
  if (time_range.bounded()) {
    detail::IndexWalk started = detail::rows_started("traces", "traces_start", time_range);
    auto longer = detail::walk_longer_than(connection, started, detail::most_entries_by_time(kAppRangesByTime));
    if (!longer) return std::unexpected(std::move(longer.error()));
    // For a longer range walk stays empty and the block below picks the walk by id; the clause
    // still filters by time.
    if (!*longer) {
      // Copied before the move on the next line takes the text away.
      reading = started.from;
      walk = std::move(started);
      by_time = true;
    }
  }
  if (!walk) {
    auto without_id = detail::has_trace_without_id(connection);
    if (!without_id) return std::unexpected(std::move(without_id.error()));
    if (*without_id) return Rows();
    walk = detail::traces_by_id();
    reading = "traces INDEXED BY traces_lookup";
  }

  std::map<AppKey, AppGroup> groups;
  AppKey key;
  // Tells a walk ended by a refused row from one that reached its end; neither is a StoreError.
  bool plain = true;
  const auto add = [&](const RowValues& row) {
    plain = add_app_row(groups, key, row);
    return plain;
  };
  std::expected<void, StoreError> walked;
  // "1 = 1" is the condition build_where gives when a search leaves nothing to filter by.
  if (!by_time && clause.sql == "1 = 1") {
    // Every trace a row: taken in pages (read/detail/page_walks.hpp), which read each entry once.
    walked = detail::walk_pages(
        connection, {"traces INDEXED BY traces_lookup", {"id"}, std::string(kAppColumns), {}},
        [&](const RowValues& row) -> std::expected<bool, StoreError> { return add(row); },
        []() -> std::expected<void, StoreError> { return {}; });
  } else {
    walked = detail::walk_until(connection, *walk, [&](const detail::KeyRange& range) -> std::expected<bool, StoreError> {
      // Parameters are bound by position, so they are joined in the order in which the statement
      // names the conditions: walk, clause, range.
      std::vector<SqlValue> params = walk->params;
      params.insert(params.end(), clause.params.begin(), clause.params.end());
      params.insert(params.end(), range.params.begin(), range.params.end());
      auto statement = prepare_bound(connection,
                                     fmt::format("SELECT {} FROM {} WHERE ({}) AND ({}) AND {}", kAppColumns, reading,
                                                 walk->where, clause.sql, range.condition),
                                     params, "tally apps");
      if (!statement) return std::unexpected(std::move(statement.error()));
      RowValues row;
      for (;;) {
        auto more = step_into(*statement, row);
        if (!more) return std::unexpected(std::move(more.error()));
        // This range is done and the walk goes on with the next, while the false below ends it.
        if (!*more) return true;
        if (!add(row)) return false;
      }
    });
  }
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!plain) return Rows();

  std::vector<RowObject> rows;
  rows.reserve(groups.size());
  // The map's order is already that of ORDER BY service, role, so no sort is needed.
  for (auto& [app, group] : groups) {
    RowObject out;
    out.set("service", text_value(app.service));
    out.set("role", app.role ? text_value(*app.role) : json::Value());
    out.set("traces", group.traces);
    out.set("errors", group.errors);
    out.set("total", group.total);
    out.set("last_seen", group.last_seen);
    constexpr std::string_view kNames[] = {"language", "version", "framework"};
    for (std::size_t i = 0; i < 3; ++i) {
      out.set(std::string(kNames[i]), group.greatest[i] ? text_value(*group.greatest[i]) : json::Value());
    }
    rows.push_back(std::move(out));
  }
  return Rows(std::move(rows));
}

}  // namespace qb::store
