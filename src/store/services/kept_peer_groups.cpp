#include "store/services/kept_peer_groups.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "store/read/detail/column_values.hpp"
#include "store/read/detail/newest_rows.hpp"
#include "store/search/search_token.hpp"
#include "store/write/schema.hpp"

namespace qb::store {
namespace {

using detail::RowValues;
using detail::step_into;
using detail::text_value;

// service, role, peer, direction: the groups in the plain statement's order (bytewise).
using GroupKey = std::array<std::string, 4>;

struct KeptGroup {
  std::int64_t traces = 0;
  std::int64_t calls = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::set<std::string> aliases;
  // The latest row: its start and rowid, and kind, system, address, port, namespace as values.
  bool met = false;
  std::int64_t start = 0;
  std::int64_t rowid = 0;
  std::array<json::Value, 5> latest;
};

// Whether the tallies can answer the search: only its filters on the groups' own columns (kind,
// system, role, service) select whole tallies.
bool tallies_answer(std::string_view search) {
  for (const SearchToken& token : tokenize(search)) {
    if (!token.key || *token.key == "since" || *token.key == "until") return false;
  }
  return true;
}

GroupKey key_of(const RowValues& row, int first) {
  return {std::string(row.text(first)), std::string(row.text(first + 1)), std::string(row.text(first + 2)),
          std::string(row.text(first + 3))};
}

// The tallies the clause keeps, each group once; false when one can't be added up (see the header).
std::expected<bool, StoreError> read_tallies(sqlite::Connection& connection, const Clause& clause,
                                             std::map<GroupKey, KeptGroup>& groups) {
  auto tallies = prepare_bound(connection,
                               fmt::format("SELECT service, role, peer, direction, kind, system, traces, calls, total, "
                                           "errors, odd FROM peer_tallies WHERE {}",
                                           clause.sql),
                               clause.params, "read the peers' tallies");
  if (!tallies) return std::unexpected(std::move(tallies.error()));
  RowValues row;
  for (;;) {
    auto more = step_into(*tallies, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    for (int column = 0; column < 6; ++column) {
      if (!row.is(column, SQLITE_TEXT)) return false;
    }
    for (int column = 6; column < 11; ++column) {
      if (!row.is(column, SQLITE_INTEGER)) return false;
    }
    if (row.integer(10) != 0) return false;
    auto [at, added] = groups.try_emplace(key_of(row, 0));
    if (!added) return false;  // rows of one group differ in kind or system
    at->second.traces = row.integer(6);
    at->second.calls = row.integer(7);
    at->second.total = row.integer(8);
    at->second.errors = row.integer(9);
  }
  auto aliases = prepare_bound(
      connection, fmt::format("SELECT service, role, peer, direction, alias FROM peer_alias_tallies WHERE {}", clause.sql),
      clause.params, "read the peers' alias tallies");
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  for (;;) {
    auto more = step_into(*aliases, row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return true;
    for (int column = 0; column < 5; ++column) {
      if (!row.is(column, SQLITE_TEXT)) return false;
    }
    // A group counted after the tallies were read has none of its aliases shown.
    auto at = groups.find(key_of(row, 0));
    if (at != groups.end()) at->second.aliases.emplace(row.text(4));
  }
}

// Each group's latest row among the newest rows the clause keeps (newest_rows.hpp). False when a
// start or a latest row's column holds another type than the writer stores, or a group is not met
// among the newest kMostNewestPeers rows.
std::expected<bool, StoreError> seek_latest(sqlite::Connection& connection, const Clause& clause,
                                            std::map<GroupKey, KeptGroup>& groups) {
  std::size_t met = 0;
  bool plain = true;
  // Every entry a row, the search's verdict a column: the rows read bound what the seek costs.
  const detail::NewestRows newest{
      "peers", "peers_start",
      fmt::format("service, role, peer, direction, kind, system, address, port, namespace, CASE WHEN ({}) THEN 1 ELSE "
                  "0 END",
                  clause.sql),
      clause.params, kMostNewestPeers};
  auto walked = detail::walk_newest_rows(
      connection, newest,
      [&](const RowValues& row) {
        if (!plain || row.integer(11) == 0) return;
        bool texts = true;
        for (int column = 2; column < 6; ++column) texts = texts && row.is(column, SQLITE_TEXT);
        if (!texts) return;  // no group the tallies answer for
        auto at = groups.find(key_of(row, 2));
        if (at == groups.end()) return;  // written after the tallies were read
        KeptGroup& group = at->second;
        const std::int64_t start = row.integer(0);
        const std::int64_t rowid = row.integer(1);
        if (group.met && (start < group.start || (start == group.start && rowid > group.rowid))) return;
        if (!row.is(6, SQLITE_TEXT) || !row.is(7, SQLITE_TEXT) || !row.is(8, SQLITE_TEXT, true) ||
            !row.is(9, SQLITE_INTEGER, true) || !row.is(10, SQLITE_TEXT, true)) {
          plain = false;
          return;
        }
        if (!group.met) ++met;
        group.met = true;
        group.start = start;
        group.rowid = rowid;
        for (int column = 6; column <= 10; ++column) {
          group.latest[static_cast<std::size_t>(column - 6)] = *row.json_at(column);
        }
      },
      [&] { return !plain || met == groups.size(); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return *walked && plain && met == groups.size();
}

}  // namespace

std::expected<std::optional<std::vector<RowObject>>, StoreError> kept_peer_groups(sqlite::Connection& connection,
                                                                                 std::string_view search,
                                                                                 const Clause& clause) {
  using Rows = std::optional<std::vector<RowObject>>;
  if (!tallies_answer(search)) return Rows();
  auto present = has_peer_tallies(connection);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return Rows();

  std::map<GroupKey, KeptGroup> groups;
  {
    // The tallies and their aliases on one snapshot, as short as the two small tables.
    if (auto begun = connection.execute("BEGIN", "begin reading the peers' tallies"); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    sqlite::RollbackGuard end_read(connection);
    auto read = read_tallies(connection, clause, groups);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return Rows();
  }
  if (groups.empty()) return Rows(std::vector<RowObject>());
  auto latest = seek_latest(connection, clause, groups);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return Rows();

  std::vector<RowObject> rows;
  rows.reserve(groups.size());
  for (auto& [key, group] : groups) {
    RowObject row;
    row.set("service", text_value(key[0]));
    row.set("role", text_value(key[1]));
    row.set("peer", text_value(key[2]));
    row.set("direction", text_value(key[3]));
    constexpr std::string_view kLatest[] = {"kind", "system", "address", "port", "namespace"};
    for (std::size_t i = 0; i < group.latest.size(); ++i) row.set(std::string(kLatest[i]), std::move(group.latest[i]));
    if (group.aliases.empty()) {
      row.set("aliases", json::Value());
    } else {
      std::string joined;
      for (const std::string& alias : group.aliases) {
        if (!joined.empty()) joined += ',';
        joined += alias;
      }
      row.set("aliases", text_value(joined));
    }
    row.set("traces", group.traces);
    row.set("calls", group.calls);
    row.set("total", group.total);
    row.set("errors", group.errors);
    row.set("last_seen", group.start);
    rows.push_back(std::move(row));
  }
  return Rows(std::move(rows));
}

}  // namespace qb::store
