#include "store/services/service_groups.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"

namespace qb::store {
namespace {

using detail::add_non_negative;
using detail::text_at;
using detail::text_value;

// The statement's columns, in the order of the peers_group index, which makes the ORDER BY free.
enum Column : int {
  kService, kRole, kPeer, kDirection, kTraceId, kKind, kSystem, kAddress, kPort, kNamespace, kAlias, kCalls,
  kDuration, kErrors, kStart, kRowid,
};

bool has_type(sqlite3_stmt* stmt, int column, int type, bool or_null) {
  const int found = sqlite3_column_type(stmt, column);
  return found == type || (or_null && found == SQLITE_NULL);
}

// Whether the row holds what the writer stores: texts where texts are due, integers where counts are.
bool plain_row(sqlite3_stmt* stmt) {
  for (int column : {kService, kPeer, kDirection, kTraceId, kKind, kSystem}) {
    if (!has_type(stmt, column, SQLITE_TEXT, false)) return false;
  }
  for (int column : {kRole, kAddress, kNamespace, kAlias}) {
    if (!has_type(stmt, column, SQLITE_TEXT, true)) return false;
  }
  return has_type(stmt, kPort, SQLITE_INTEGER, true) && has_type(stmt, kCalls, SQLITE_INTEGER, false) &&
         has_type(stmt, kDuration, SQLITE_INTEGER, false) && has_type(stmt, kErrors, SQLITE_INTEGER, false) &&
         has_type(stmt, kStart, SQLITE_INTEGER, false);
}

json::Value value_at(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_TEXT: return text_value(text_at(stmt, column));
    case SQLITE_INTEGER: return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    default: return json::Value();
  }
}

struct Group {
  std::array<std::string, 4> key;  // service, role, peer, direction (raw bytes)
  bool role_null = false;
  // kind, system, address, port and namespace of the latest row: beside MAX(start), SQLite takes
  // a bare column from the row that holds the maximum, and of equally late rows from the one
  // stored first.
  std::int64_t latest_start = std::numeric_limits<std::int64_t>::min();
  std::int64_t latest_rowid = std::numeric_limits<std::int64_t>::max();
  std::array<json::Value, 5> latest;
  std::vector<std::pair<std::int64_t, std::string>> aliases;  // first rowid, alias
  std::unordered_map<std::string, std::size_t> alias_at;
  std::string last_trace;
  std::int64_t traces = 0;
  std::int64_t calls = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();

  [[nodiscard]] bool holds(sqlite3_stmt* stmt) const {
    const bool null = sqlite3_column_type(stmt, kRole) == SQLITE_NULL;
    return null == role_null && key[0] == text_at(stmt, kService) && (null || key[1] == text_at(stmt, kRole)) &&
           key[2] == text_at(stmt, kPeer) && key[3] == text_at(stmt, kDirection);
  }

  [[nodiscard]] RowObject row() {
    RowObject row;
    row.set("service", text_value(key[0]));
    row.set("role", role_null ? json::Value() : text_value(key[1]));
    row.set("peer", text_value(key[2]));
    row.set("direction", text_value(key[3]));
    row.set("kind", std::move(latest[0]));
    row.set("system", std::move(latest[1]));
    row.set("address", std::move(latest[2]));
    row.set("port", std::move(latest[3]));
    row.set("namespace", std::move(latest[4]));
    if (aliases.empty()) {
      row.set("aliases", json::Value());
    } else {
      std::sort(aliases.begin(), aliases.end());
      std::string joined;
      for (const auto& [rowid, alias] : aliases) {
        if (!joined.empty()) joined += ',';
        joined += alias;
      }
      row.set("aliases", text_value(joined));
    }
    row.set("traces", traces);
    row.set("calls", calls);
    row.set("total", total);
    row.set("errors", errors);
    row.set("last_seen", last_seen);
    return row;
  }
};

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_peer_groups(sqlite::Connection& connection,
                                                                                 const Clause& clause) {
  auto statement = prepare_bound(
      connection,
      fmt::format("SELECT service, role, peer, direction, trace_id, kind, system, address, port, namespace, alias, "
                  "calls, duration, errors, start, rowid FROM peers WHERE {} ORDER BY service, role, peer, "
                  "direction, trace_id",
                  clause.sql),
      clause.params, "tally peers");
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();

  std::vector<RowObject> rows;
  std::optional<Group> group;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!plain_row(stmt)) return std::optional<std::vector<RowObject>>();
    if (!group || !group->holds(stmt)) {
      if (group) rows.push_back(group->row());
      group.emplace();
      group->role_null = sqlite3_column_type(stmt, kRole) == SQLITE_NULL;
      group->key = {std::string(text_at(stmt, kService)), std::string(group->role_null ? "" : text_at(stmt, kRole)),
                    std::string(text_at(stmt, kPeer)), std::string(text_at(stmt, kDirection))};
    }
    const std::int64_t rowid = sqlite3_column_int64(stmt, kRowid);
    const std::int64_t start = sqlite3_column_int64(stmt, kStart);
    if (start > group->latest_start || (start == group->latest_start && rowid < group->latest_rowid)) {
      group->latest_start = start;
      group->latest_rowid = rowid;
      group->latest = {value_at(stmt, kKind), value_at(stmt, kSystem), value_at(stmt, kAddress), value_at(stmt, kPort),
                       value_at(stmt, kNamespace)};
    }
    if (sqlite3_column_type(stmt, kAlias) == SQLITE_TEXT) {
      auto [at, added] = group->alias_at.try_emplace(std::string(text_at(stmt, kAlias)), group->aliases.size());
      if (added) {
        group->aliases.emplace_back(rowid, at->first);
      } else {
        group->aliases[at->second].first = std::min(group->aliases[at->second].first, rowid);
      }
    }
    const std::string_view trace = text_at(stmt, kTraceId);
    if (group->traces == 0 || group->last_trace != trace) {
      ++group->traces;
      group->last_trace = trace;
    }
    if (!add_non_negative(group->calls, sqlite3_column_int64(stmt, kCalls)) ||
        !add_non_negative(group->total, sqlite3_column_int64(stmt, kDuration)) ||
        !add_non_negative(group->errors, sqlite3_column_int64(stmt, kErrors))) {
      return std::optional<std::vector<RowObject>>();
    }
    group->last_seen = std::max(group->last_seen, start);
  }
  if (group) rows.push_back(group->row());
  return std::optional<std::vector<RowObject>>(std::move(rows));
}

namespace {

// An app's key in the statement's order: the service, then the role with NULL first, bytewise.
struct AppKey {
  std::string service;
  std::optional<std::string> role;
  bool operator<(const AppKey& other) const {
    if (service != other.service) return service < other.service;
    if (role.has_value() != other.role.has_value()) return !role.has_value();
    return role.has_value() && *role < *other.role;
  }
};

struct AppGroup {
  std::int64_t traces = 0;
  std::int64_t errors = 0;
  std::int64_t total = 0;
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();
  std::array<std::optional<std::string>, 3> greatest;  // language, version, framework
};

enum AppColumn : int { kAppService, kAppRole, kAppStatus, kAppDuration, kAppStart, kAppLanguage };

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_app_groups(sqlite::Connection& connection,
                                                                                const Clause& clause) {
  auto statement = prepare_bound(
      connection,
      fmt::format("SELECT service, qb_attr(attrs, 'service.role'), status, duration, start, qb_attr(attrs, "
                  "'telemetry.sdk.language'), qb_attr(attrs, 'process.runtime.version'), qb_attr(attrs, "
                  "'quillbrook.framework') FROM traces WHERE {}",
                  clause.sql),
      clause.params, "tally apps");
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite3_stmt* stmt = statement->get();

  std::map<AppKey, AppGroup> groups;
  AppKey key;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!has_type(stmt, kAppService, SQLITE_TEXT, false) || !has_type(stmt, kAppRole, SQLITE_TEXT, true) ||
        !has_type(stmt, kAppStatus, SQLITE_TEXT, false) || !has_type(stmt, kAppDuration, SQLITE_INTEGER, false) ||
        !has_type(stmt, kAppStart, SQLITE_INTEGER, false)) {
      return std::optional<std::vector<RowObject>>();
    }
    key.service = text_at(stmt, kAppService);
    if (sqlite3_column_type(stmt, kAppRole) == SQLITE_NULL) {
      key.role.reset();
    } else {
      key.role = text_at(stmt, kAppRole);
    }
    AppGroup& group = groups[key];
    ++group.traces;
    group.errors += text_at(stmt, kAppStatus) == "error" ? 1 : 0;
    if (!add_non_negative(group.total, sqlite3_column_int64(stmt, kAppDuration))) {
      return std::optional<std::vector<RowObject>>();
    }
    group.last_seen = std::max<std::int64_t>(group.last_seen, sqlite3_column_int64(stmt, kAppStart));
    for (int i = 0; i < 3; ++i) {
      const int column = kAppLanguage + i;
      const int type = sqlite3_column_type(stmt, column);
      if (type == SQLITE_NULL) continue;
      if (type != SQLITE_TEXT) return std::optional<std::vector<RowObject>>();
      const std::string_view value = text_at(stmt, column);
      std::optional<std::string>& greatest = group.greatest[static_cast<std::size_t>(i)];
      if (!greatest || value > *greatest) greatest = value;
    }
  }

  std::vector<RowObject> rows;
  rows.reserve(groups.size());
  for (auto& [app, group] : groups) {
    RowObject row;
    row.set("service", text_value(app.service));
    row.set("role", app.role ? text_value(*app.role) : json::Value());
    row.set("traces", group.traces);
    row.set("errors", group.errors);
    row.set("total", group.total);
    row.set("last_seen", group.last_seen);
    constexpr std::string_view kNames[] = {"language", "version", "framework"};
    for (std::size_t i = 0; i < 3; ++i) {
      row.set(std::string(kNames[i]), group.greatest[i] ? text_value(*group.greatest[i]) : json::Value());
    }
    rows.push_back(std::move(row));
  }
  return std::optional<std::vector<RowObject>>(std::move(rows));
}

}  // namespace qb::store
