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
using detail::RowValues;
using detail::step_into;
using detail::text_value;

// The statement's columns, in the order of the peers_group index, which makes the ORDER BY free.
enum Column : int {
  kService, kRole, kPeer, kDirection, kTraceId, kAlias, kCalls, kDuration, kErrors, kStart, kRowid,
};
// The latest row's own columns, read once per group by its rowid.
enum LatestColumn : int { kKind, kSystem, kAddress, kPort, kNamespace };

// Whether the row holds what the writer stores where every row is read: texts where texts are due,
// integers where counts are. The columns read only from a group's latest row are checked when they
// are taken.
bool plain_peer_row(const RowValues& row) {
  return row.is(kService, SQLITE_TEXT) && row.is(kRole, SQLITE_TEXT, true) && row.is(kPeer, SQLITE_TEXT) &&
         row.is(kDirection, SQLITE_TEXT) && row.is(kTraceId, SQLITE_TEXT) && row.is(kAlias, SQLITE_TEXT, true) &&
         row.is(kCalls, SQLITE_INTEGER) && row.is(kDuration, SQLITE_INTEGER) && row.is(kErrors, SQLITE_INTEGER) &&
         row.is(kStart, SQLITE_INTEGER);
}

struct Group {
  std::array<std::string, 4> key;  // service, role, peer, direction (raw bytes)
  bool role_null = false;
  // The latest row gives kind, system, address, port and namespace: beside MAX(start), SQLite takes
  // a bare column from the row that holds the maximum, and of equally late rows from the one stored
  // first.
  std::int64_t latest_start = std::numeric_limits<std::int64_t>::min();
  std::int64_t latest_rowid = std::numeric_limits<std::int64_t>::max();
  std::vector<std::pair<std::int64_t, std::string>> aliases;  // first rowid, alias
  std::unordered_map<std::string, std::size_t> alias_at;
  std::string last_trace;
  std::int64_t traces = 0;
  std::int64_t calls = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();

  [[nodiscard]] bool holds(const RowValues& row) const {
    const bool null = row.type(kRole) == SQLITE_NULL;
    return null == role_null && key[3] == row.text(kDirection) && key[2] == row.text(kPeer) &&
           key[0] == row.text(kService) && (null || key[1] == row.text(kRole));
  }

  // The group's row; its latest row's own columns come from `latest`, on the latest row.
  [[nodiscard]] RowObject row(const RowValues& latest) {
    RowObject row;
    row.set("service", text_value(key[0]));
    row.set("role", role_null ? json::Value() : text_value(key[1]));
    row.set("peer", text_value(key[2]));
    row.set("direction", text_value(key[3]));
    row.set("kind", *latest.json_at(kKind));
    row.set("system", *latest.json_at(kSystem));
    row.set("address", *latest.json_at(kAddress));
    row.set("port", *latest.json_at(kPort));
    row.set("namespace", *latest.json_at(kNamespace));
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
  // One snapshot for the scan and the lookups of the latest rows: a batch written between them
  // cannot swap a row under a rowid. The read ends on every way out, the plain SQL's included.
  if (auto begun = connection.execute("BEGIN", "begin the peers' tally"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  struct EndRead {
    sqlite::Connection& connection;
    ~EndRead() {
      if (connection.in_transaction()) (void)connection.execute("COMMIT", "end the peers' tally");
    }
  } end_read{connection};
  auto statement = prepare_bound(
      connection,
      fmt::format("SELECT service, role, peer, direction, trace_id, alias, calls, duration, errors, start, rowid FROM "
                  "peers WHERE {} ORDER BY service, role, peer, direction, trace_id",
                  clause.sql),
      clause.params, "tally peers");
  if (!statement) return std::unexpected(std::move(statement.error()));

  std::vector<Group> groups;
  RowValues row;
  for (;;) {
    auto more = step_into(*statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!plain_peer_row(row)) return std::optional<std::vector<RowObject>>();
    if (groups.empty() || !groups.back().holds(row)) {
      Group& added = groups.emplace_back();
      added.role_null = row.type(kRole) == SQLITE_NULL;
      added.key = {std::string(row.text(kService)), std::string(added.role_null ? "" : row.text(kRole)),
                   std::string(row.text(kPeer)), std::string(row.text(kDirection))};
    }
    Group& group = groups.back();
    const std::int64_t rowid = row.integer(kRowid);
    const std::int64_t start = row.integer(kStart);
    if (start > group.latest_start || (start == group.latest_start && rowid < group.latest_rowid)) {
      group.latest_start = start;
      group.latest_rowid = rowid;
    }
    if (row.type(kAlias) == SQLITE_TEXT) {
      auto [at, added] = group.alias_at.try_emplace(std::string(row.text(kAlias)), group.aliases.size());
      if (added) {
        group.aliases.emplace_back(rowid, at->first);
      } else {
        group.aliases[at->second].first = std::min(group.aliases[at->second].first, rowid);
      }
    }
    const std::string_view trace = row.text(kTraceId);
    if (group.traces == 0 || group.last_trace != trace) {
      ++group.traces;
      group.last_trace = trace;
    }
    if (!add_non_negative(group.calls, row.integer(kCalls)) || !add_non_negative(group.total, row.integer(kDuration)) ||
        !add_non_negative(group.errors, row.integer(kErrors))) {
      return std::optional<std::vector<RowObject>>();
    }
    group.last_seen = std::max(group.last_seen, start);
  }

  // The latest rows' own columns, a rowid lookup per group.
  auto latest = prepare_bound(connection, "SELECT kind, system, address, port, namespace FROM peers WHERE rowid = ?",
                              {SqlValue(std::int64_t{0})}, "read a peer's latest row");
  if (!latest) return std::unexpected(std::move(latest.error()));
  std::vector<RowObject> rows;
  rows.reserve(groups.size());
  RowValues latest_row;
  for (Group& group : groups) {
    latest->reset();
    latest->bind(1, group.latest_rowid);
    auto found = step_into(*latest, latest_row);
    if (!found) return std::unexpected(std::move(found.error()));
    // The stored types: kind and system texts, address and namespace texts or NULL, port an integer
    // or NULL. (A row gone since the scan, a writer having pruned it, leaves the answer to SQLite.)
    if (!*found || !latest_row.is(kKind, SQLITE_TEXT) || !latest_row.is(kSystem, SQLITE_TEXT) ||
        !latest_row.is(kAddress, SQLITE_TEXT, true) || !latest_row.is(kPort, SQLITE_INTEGER, true) ||
        !latest_row.is(kNamespace, SQLITE_TEXT, true)) {
      return std::optional<std::vector<RowObject>>();
    }
    rows.push_back(group.row(latest_row));
  }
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

  std::map<AppKey, AppGroup> groups;
  AppKey key;
  RowValues row;
  for (;;) {
    auto more = step_into(*statement, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (!row.is(kAppService, SQLITE_TEXT) || !row.is(kAppRole, SQLITE_TEXT, true) ||
        !row.is(kAppStatus, SQLITE_TEXT) || !row.is(kAppDuration, SQLITE_INTEGER) ||
        !row.is(kAppStart, SQLITE_INTEGER)) {
      return std::optional<std::vector<RowObject>>();
    }
    key.service = row.text(kAppService);
    if (row.type(kAppRole) == SQLITE_NULL) {
      key.role.reset();
    } else {
      key.role = row.text(kAppRole);
    }
    AppGroup& group = groups[key];
    ++group.traces;
    group.errors += row.text(kAppStatus) == "error" ? 1 : 0;
    if (!add_non_negative(group.total, row.integer(kAppDuration))) return std::optional<std::vector<RowObject>>();
    group.last_seen = std::max(group.last_seen, row.integer(kAppStart));
    for (int i = 0; i < 3; ++i) {
      const int column = kAppLanguage + i;
      if (row.type(column) == SQLITE_NULL) continue;
      if (row.type(column) != SQLITE_TEXT) return std::optional<std::vector<RowObject>>();
      const std::string_view value = row.text(column);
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
