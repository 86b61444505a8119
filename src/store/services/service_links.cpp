#include "store/services/service_links.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/query_value.hpp"
#include "store/services/services_map.hpp"

namespace qb::store {
namespace {

// A time range of up to 10 ranges' worth of traces (20,000) is walked through traces_start and each
// trace's row read; a longer one is cheaper as a walk of a whole narrow index.
constexpr int kLinkRangesByTime = 10;

using detail::add_non_negative;
using detail::RowValues;
using detail::step_into;
using detail::text_value;

// service, role, to_service, to_role, peer: each a text or NULL, ordered as SQLite orders them.
using LinkKey = std::array<std::optional<std::string>, 5>;

struct LinkSums {
  std::int64_t traces = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
};

enum LinkColumn : int { kLinkDuration = 5, kLinkFailed = 6 };

// Adds the row to its group; false when it holds a value outside the tally's reach.
bool add_link_row(std::map<LinkKey, LinkSums>& groups, LinkKey& key, const RowValues& row) {
  for (int column = 0; column < 5; ++column) {
    if (!row.is(column, SQLITE_TEXT, true)) return false;
    std::optional<std::string>& part = key[static_cast<std::size_t>(column)];
    if (row.type(column) == SQLITE_NULL) {
      part.reset();
    } else {
      part = row.text(column);
    }
  }
  if (!row.is(kLinkDuration, SQLITE_INTEGER)) return false;
  LinkSums& sums = groups[key];
  ++sums.traces;
  sums.errors += row.integer(kLinkFailed);
  return add_non_negative(sums.total, row.integer(kLinkDuration));
}

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_service_links(
    sqlite::Connection& connection, const Clause& clause, bool whole, const detail::TimeRange& time_range) {
  using Rows = std::optional<std::vector<RowObject>>;
  auto lookup = has_index(connection, "traces_lookup");
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (!*lookup) return Rows();

  // The calling traces of a short time range, each with its links; else every link by rowid.
  std::optional<detail::IndexWalk> callers;
  if (time_range.bounded()) {
    detail::IndexWalk started = detail::rows_started("traces", "traces_start", time_range, "caller");
    auto longer = detail::walk_longer_than(connection, started, detail::most_entries_by_time(kLinkRangesByTime));
    if (!longer) return std::unexpected(std::move(longer.error()));
    if (!*longer) callers = std::move(started);
  }
  const detail::IndexWalk walk = callers ? *callers : detail::IndexWalk{"links", "1", {}, {"links.rowid"}};
  // The called trace is read through a subquery that names its columns apart, so that the only
  // `traces` of the statement is the calling one, whose columns the clause names bare.
  const std::string_view callee =
      "JOIN (SELECT id AS callee_id, service AS callee_service, qb_attr(attrs, 'service.role') AS callee_role, duration "
      "AS callee_duration, status = 'error' AS callee_failed FROM traces INDEXED BY traces_lookup) ON callee_id = "
      "links.trace_id";
  const std::string joins =
      callers ? fmt::format("traces AS caller INDEXED BY traces_start JOIN links INDEXED BY links_linked ON "
                            "links.linked_trace = caller.id {}",
                            callee)
              : fmt::format("links JOIN traces AS caller INDEXED BY traces_lookup ON caller.id = links.linked_trace {}",
                            callee);
  const std::string matching = whole ? std::string() : fmt::format(" AND ({})", clause.sql);

  std::map<LinkKey, LinkSums> groups;
  LinkKey key;
  bool plain = true;
  RowValues row;
  auto walked = detail::walk_until(connection, walk, [&](const detail::KeyRange& range) -> std::expected<bool, StoreError> {
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), range.params.begin(), range.params.end());
    if (!whole) params.insert(params.end(), clause.params.begin(), clause.params.end());
    auto statement = prepare_bound(
        connection,
        fmt::format("SELECT caller.service, {}, callee_service, callee_role, w3c.peer, callee_duration, callee_failed "
                    "FROM {} LEFT JOIN w3c ON w3c.trace_id = links.linked_trace AND w3c.span_id = links.linked_span AND "
                    "w3c.side = 'out' WHERE ({}) AND {} AND links.kind = 'called_by'{}",
                    role_expression("caller"), joins, walk.where, range.condition, matching),
        params, "tally links");
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto more = step_into(*statement, row);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return true;
      if (!add_link_row(groups, key, row)) {
        plain = false;
        return false;
      }
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!plain) return Rows();

  // The groups in their columns' order, then stably by traces, largest first.
  std::vector<std::pair<const LinkKey*, const LinkSums*>> order;
  order.reserve(groups.size());
  for (const auto& [group, sums] : groups) order.emplace_back(&group, &sums);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->traces > b.second->traces; });
  std::vector<RowObject> rows;
  rows.reserve(order.size());
  for (const auto& [group, sums] : order) {
    RowObject out;
    constexpr std::string_view kNames[] = {"service", "role", "to_service", "to_role", "peer"};
    for (std::size_t i = 0; i < group->size(); ++i) {
      const std::optional<std::string>& value = (*group)[i];
      out.set(std::string(kNames[i]), value ? text_value(*value) : json::Value());
    }
    out.set("traces", sums->traces);
    out.set("total", sums->total);
    out.set("errors", sums->errors);
    rows.push_back(std::move(out));
  }
  return Rows(std::move(rows));
}

}  // namespace qb::store
