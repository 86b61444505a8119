#include "store/services/peer_groups.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text_map.hpp"
#include "store/read/detail/column_values.hpp"
#include "store/read/detail/page_walks.hpp"
#include "store/read/query_value.hpp"

namespace qb::store {
namespace {

using detail::add_non_negative;
using detail::RowValues;
using detail::step_into;
using detail::text_value;

// A time range of up to 25 ranges' worth of peers rows (50,000, some 10,000 traces) is walked
// through peers_start, its rows read from the table and counted apart by trace; a longer one is
// cheaper as a walk of all of peers_group, whose entries are a third of a row.
constexpr int kPeerRangesByTime = 25;

// The columns every range statement selects: the group's key and what it adds up. A group's latest
// row's own columns are read by its rowid once the range's rows are counted.
constexpr std::string_view kPeerColumns =
    "service, role, peer, direction, trace_id, alias, calls, duration, errors, start, rowid";
enum PeerColumn : int {
  kService, kRole, kPeer, kDirection, kTraceId, kAlias, kCalls, kDuration, kErrors, kStart, kRowid,
  kKeep,  // in a walk of every entry: whether the search keeps the row
};
// The latest row's own columns.
enum LatestPeerColumn : int { kKind, kSystem, kAddress, kPort, kNamespace };

// Whether the row holds what the writer stores where every row is read: texts where texts are due,
// integers where counts are. A group's latest row's own columns are checked when it is the latest.
bool plain_peer_row(const RowValues& row) {
  return row.is(kService, SQLITE_TEXT) && row.is(kRole, SQLITE_TEXT, true) && row.is(kPeer, SQLITE_TEXT) &&
         row.is(kDirection, SQLITE_TEXT) && row.is(kTraceId, SQLITE_TEXT) && row.is(kAlias, SQLITE_TEXT, true) &&
         row.is(kCalls, SQLITE_INTEGER) && row.is(kDuration, SQLITE_INTEGER) && row.is(kErrors, SQLITE_INTEGER) &&
         row.is(kStart, SQLITE_INTEGER);
}

// A group's key in SQLite's order of the GROUP BY: bytewise, a NULL role first.
struct PeerKey {
  std::string service;
  std::optional<std::string> role;
  std::string peer;
  std::string direction;

  bool operator<(const PeerKey& other) const {
    return std::tie(service, role, peer, direction) < std::tie(other.service, other.role, other.peer, other.direction);
  }
  [[nodiscard]] bool holds(const RowValues& row) const {
    const bool null = row.type(kRole) == SQLITE_NULL;
    return null == !role.has_value() && direction == row.text(kDirection) && peer == row.text(kPeer) &&
           service == row.text(kService) && (null || *role == row.text(kRole));
  }
};

// One column of a group's latest row as it was read: its type and, for a text, its bytes (the
// buffer kept from row to row, since in a walk by trace the latest row changes often).
struct LatestColumn {
  int type = SQLITE_NULL;
  std::string text;
  std::int64_t integer = 0;

  void take(const RowValues& row, int column) {
    type = row.type(column);
    if (type == SQLITE_TEXT) text.assign(row.text(column));
    if (type == SQLITE_INTEGER) integer = row.integer(column);
  }
  [[nodiscard]] json::Value value() const {
    if (type == SQLITE_TEXT) return text_value(text);
    if (type == SQLITE_INTEGER) return json::Value(integer);
    return json::Value();
  }
};

struct PeerGroup {
  // The latest row gives kind, system, address, port and namespace: beside MAX(start), SQLite takes
  // a bare column from the row that holds the maximum, and of equally late rows from the one stored
  // first.
  std::int64_t latest_start = std::numeric_limits<std::int64_t>::min();
  std::int64_t latest_rowid = std::numeric_limits<std::int64_t>::max();
  std::array<LatestColumn, 5> latest;  // kind, system, address, port, namespace
  bool latest_due = false;             // a later row came in this range: its columns still to read
  std::vector<std::pair<std::int64_t, std::string>> aliases;  // first rowid, alias
  base::TextMap<std::size_t> alias_at;
  std::string last_trace;                  // rows in the groups' order: each trace's rows together
  std::unordered_set<std::string> traces_seen;  // rows in any other order
  std::int64_t traces = 0;
  std::int64_t calls = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::int64_t last_seen = std::numeric_limits<std::int64_t>::min();

  // Whether the latest row's own columns hold the types the writer stores: kind and system texts,
  // address and namespace texts or NULL, port an integer or NULL.
  [[nodiscard]] bool latest_plain() const {
    const auto is = [&](int column, int type, bool or_null) {
      const int found = latest[static_cast<std::size_t>(column)].type;
      return found == type || (or_null && found == SQLITE_NULL);
    };
    return is(kKind, SQLITE_TEXT, false) && is(kSystem, SQLITE_TEXT, false) && is(kAddress, SQLITE_TEXT, true) &&
           is(kPort, SQLITE_INTEGER, true) && is(kNamespace, SQLITE_TEXT, true);
  }

  [[nodiscard]] RowObject row(const PeerKey& key) {
    RowObject row;
    row.set("service", text_value(key.service));
    row.set("role", key.role ? text_value(*key.role) : json::Value());
    row.set("peer", text_value(key.peer));
    row.set("direction", text_value(key.direction));
    constexpr std::string_view kLatest[] = {"kind", "system", "address", "port", "namespace"};
    for (std::size_t i = 0; i < latest.size(); ++i) row.set(std::string(kLatest[i]), latest[i].value());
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

// The groups of the rows handed to it, in any order of ranges; rows in the groups' order (the walk
// of peers_group) count their traces by the last one seen, others by a set of those seen.
class PeerTally {
 public:
  explicit PeerTally(bool grouped_order) : grouped_order_(grouped_order) {}

  // False when the row holds a value outside the tally's reach.
  bool add(const RowValues& row) {
    if (!plain_peer_row(row)) return false;
    if (current_ == nullptr || !current_key_->holds(row)) {
      PeerKey key{std::string(row.text(kService)), std::nullopt, std::string(row.text(kPeer)),
                  std::string(row.text(kDirection))};
      if (row.type(kRole) != SQLITE_NULL) key.role = std::string(row.text(kRole));
      auto at = groups_.try_emplace(std::move(key)).first;
      current_key_ = &at->first;
      current_ = &at->second;
    }
    PeerGroup& group = *current_;
    const std::int64_t rowid = row.integer(kRowid);
    const std::int64_t start = row.integer(kStart);
    if (start > group.latest_start || (start == group.latest_start && rowid < group.latest_rowid)) {
      group.latest_start = start;
      group.latest_rowid = rowid;
      if (!group.latest_due) {
        group.latest_due = true;
        due_.push_back(&group);
      }
    }
    if (row.type(kAlias) == SQLITE_TEXT) {
      const std::string_view alias = row.text(kAlias);
      if (auto at = group.alias_at.find(alias); at != group.alias_at.end()) {
        group.aliases[at->second].first = std::min(group.aliases[at->second].first, rowid);
      } else {
        group.alias_at.emplace(std::string(alias), group.aliases.size());
        group.aliases.emplace_back(rowid, std::string(alias));
      }
    }
    const std::string_view trace = row.text(kTraceId);
    if (grouped_order_) {
      if (group.traces == 0 || group.last_trace != trace) {
        ++group.traces;
        group.last_trace = trace;
      }
    } else if (group.traces_seen.emplace(trace).second) {
      ++group.traces;
    }
    group.last_seen = std::max(group.last_seen, start);
    return add_non_negative(group.calls, row.integer(kCalls)) && add_non_negative(group.total, row.integer(kDuration)) &&
           add_non_negative(group.errors, row.integer(kErrors));
  }

  // Reads the own columns of the latest rows found since the last call, each by its rowid with
  // `latest` (bound to the rowid, on the snapshot the rows were counted on).
  std::expected<void, StoreError> read_latest(sqlite::Statement& latest) {
    RowValues columns;
    for (PeerGroup* group : due_) {
      latest.reset();
      latest.bind(1, group->latest_rowid);
      auto found = step_into(latest, columns);
      if (!found) return std::unexpected(std::move(found.error()));
      for (int column = kKind; column <= kNamespace; ++column) {
        if (*found) {
          group->latest[static_cast<std::size_t>(column)].take(columns, column);
        } else {
          group->latest[static_cast<std::size_t>(column)].type = SQLITE_BLOB;  // not plain: SQLite answers
        }
      }
      group->latest_due = false;
    }
    latest.reset();  // ends its read before the range's transaction does
    due_.clear();
    return {};
  }

  // The groups' rows in their order; none when a group's latest row holds an odd type.
  std::optional<std::vector<RowObject>> rows() {
    std::vector<RowObject> rows;
    rows.reserve(groups_.size());
    for (auto& [key, group] : groups_) {
      if (!group.latest_plain()) return std::nullopt;
      rows.push_back(group.row(key));
    }
    return rows;
  }

 private:
  bool grouped_order_;
  std::map<PeerKey, PeerGroup> groups_;
  const PeerKey* current_key_ = nullptr;  // the group of the last row, which the next most likely shares
  PeerGroup* current_ = nullptr;
  std::vector<PeerGroup*> due_;  // groups whose latest row came in the range being counted
};

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> tally_peer_groups(
    sqlite::Connection& connection, const Clause& clause, const detail::TimeRange& time_range) {
  using Rows = std::optional<std::vector<RowObject>>;
  for (std::string_view index : {"peers_group", "peers_start"}) {
    auto present = has_index(connection, index);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return Rows();
  }

  // A time range of few rows is walked by start, its rows counted apart by trace. Without a search
  // every entry of peers_group is a row, taken in pages (read/detail/page_walks.hpp), which read
  // each entry once; a search walks peers_group's key ranges, its statements giving only the rows
  // it keeps, which costs a second reading of the entries but no row for each of them.
  std::optional<detail::IndexWalk> walk;
  bool by_time = false;
  if (time_range.bounded()) {
    detail::IndexWalk started = detail::rows_started("peers", "peers_start", time_range);
    auto longer = detail::walk_longer_than(connection, started, detail::most_entries_by_time(kPeerRangesByTime));
    if (!longer) return std::unexpected(std::move(longer.error()));
    if (!*longer) {
      walk = std::move(started);
      by_time = true;
    }
  }
  if (!walk && clause.sql != "1 = 1") {
    walk = detail::IndexWalk{"peers INDEXED BY peers_group", "1", {}, {"service", "role", "peer", "direction", "trace_id"}};
  }

  PeerTally tally(!by_time);
  bool plain = true;
  auto latest = connection.prepare("SELECT kind, system, address, port, namespace FROM peers WHERE rowid = ?",
                                   "read a peer's latest row");
  if (!latest) return std::unexpected(std::move(latest.error()));
  const auto add = [&](const RowValues& row) {
    plain = tally.add(row);
    return plain;
  };
  std::expected<void, StoreError> walked;
  if (!walk) {
    const detail::PageWalk pages{"peers INDEXED BY peers_group",
                                 {"service", "role", "peer", "direction", "trace_id"},
                                 fmt::format("{}, CASE WHEN ({}) THEN 1 ELSE 0 END", kPeerColumns, clause.sql),
                                 clause.params};
    walked = detail::walk_pages(
        connection, pages,
        [&](const RowValues& row) -> std::expected<bool, StoreError> { return row.integer(kKeep) == 0 || add(row); },
        [&] { return tally.read_latest(*latest); });
  } else {
    walked = detail::walk_until(connection, *walk, [&](const detail::KeyRange& range) -> std::expected<bool, StoreError> {
      // The range's rows and the lookups of its latest rows on one snapshot, so that no batch
      // written in between swaps a row under a rowid; as short as the range. It ends on every way out.
      if (auto begun = connection.execute("BEGIN", "begin a range of the peers' tally"); !begun) {
        return std::unexpected(std::move(begun.error()));
      }
      struct EndRead {
        sqlite::Connection& connection;
        ~EndRead() {
          if (connection.in_transaction()) (void)connection.execute("COMMIT", "end a range of the peers' tally");
        }
      } end_read{connection};
      std::vector<SqlValue> params = walk->params;
      params.insert(params.end(), clause.params.begin(), clause.params.end());
      params.insert(params.end(), range.params.begin(), range.params.end());
      auto statement = prepare_bound(
          connection,
          fmt::format("SELECT {} FROM {} WHERE ({}) AND ({}) AND {}{}", kPeerColumns, walk->from, walk->where,
                      clause.sql, range.condition, by_time ? "" : " ORDER BY service, role, peer, direction, trace_id"),
          params, "tally peers");
      if (!statement) return std::unexpected(std::move(statement.error()));
      RowValues row;
      for (;;) {
        auto more = step_into(*statement, row);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (!add(row)) return false;
      }
      if (auto read = tally.read_latest(*latest); !read) return std::unexpected(std::move(read.error()));
      return true;
    });
  }
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!plain) return Rows();
  return tally.rows();
}

}  // namespace qb::store
