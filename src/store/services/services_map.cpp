#include "store/services/services_map.hpp"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/split.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"
#include "store/read/detail/plain_sql_reads.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/query_value.hpp"
#include "store/search/page_search.hpp"
#include "store/search/store_page_searches.hpp"
#include "store/search/search_time.hpp"
#include "store/services/app_groups.hpp"
#include "store/services/kept_peer_groups.hpp"
#include "store/services/peer_groups.hpp"
#include "store/services/service_links.hpp"

namespace qb::store {
namespace {

// A column's value as a signed 64-bit integer: 0 for anything else (null, a real, a text).
std::int64_t integer_of(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

// A column's value as text: the empty text for anything but a string.
std::string text_of(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::optional<std::string_view> optional_text(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
}

json::Value member_of(const RowObject& row, std::string_view key) {
  const json::Value* value = row.find(key);
  return value != nullptr ? *value : json::Value();
}

// One services entry while the peers rows are walked.
struct PeerTotals {
  const RowObject* first = nullptr;  // the first row with this peer text
  std::set<std::string> aliases;     // ascending byte order
  std::int64_t calls = 0;
  std::int64_t total = 0;
  std::int64_t errors = 0;
  std::int64_t last_seen = 0;
};

struct PeerLists {
  json::Array services;
  json::Array edges;
};

PeerLists peer_lists(const std::vector<RowObject>& rows) {
  std::vector<std::string> order;  // peer texts in the order of their first row
  std::unordered_map<std::string, PeerTotals> by_peer;
  std::vector<std::pair<std::int64_t, json::Object>> edges;  // total, entry
  edges.reserve(rows.size());
  for (const RowObject& row : rows) {
    std::string peer = text_of(row, "peer");
    auto [at, added] = by_peer.try_emplace(peer);
    PeerTotals& totals = at->second;
    if (added) {
      totals.first = &row;
      order.push_back(peer);
    }
    if (std::optional<std::string_view> aliases = optional_text(row, "aliases")) {
      for (std::string_view alias : base::split_nonempty(*aliases, ',')) totals.aliases.emplace(alias);
    }
    if (text_of(row, "direction") == "out") {
      totals.calls += integer_of(row, "calls");
      totals.total += integer_of(row, "total");
      totals.errors += integer_of(row, "errors");
    }
    totals.last_seen = std::max(totals.last_seen, integer_of(row, "last_seen"));

    json::Object edge;
    edge.set("service", member_of(row, "service"));
    edge.set("role", member_of(row, "role"));
    edge.set("direction", member_of(row, "direction"));
    edge.set("peer", std::move(peer));
    edge.set("traces", integer_of(row, "traces"));
    edge.set("calls", integer_of(row, "calls"));
    edge.set("total", integer_of(row, "total"));
    edge.set("errors", integer_of(row, "errors"));
    edges.emplace_back(integer_of(row, "total"), std::move(edge));
  }

  struct Service {
    std::string kind;
    std::int64_t total;
    json::Object entry;
  };
  std::vector<Service> services;
  services.reserve(order.size());
  for (std::string& peer : order) {
    PeerTotals& totals = by_peer.at(peer);
    const RowObject& first = *totals.first;
    json::Object entry;
    entry.set("kind", member_of(first, "kind"));
    entry.set("system", member_of(first, "system"));
    entry.set("address", member_of(first, "address"));
    entry.set("port", member_of(first, "port"));
    entry.set("namespace", member_of(first, "namespace"));
    entry.set("aliases", json::Array(totals.aliases.begin(), totals.aliases.end()));
    entry.set("calls", totals.calls);
    entry.set("total", totals.total);
    entry.set("errors", totals.errors);
    entry.set("last_seen", totals.last_seen);
    entry.set("id", std::move(peer));
    services.push_back({text_of(first, "kind"), totals.total, std::move(entry)});
  }
  std::stable_sort(services.begin(), services.end(), [](const Service& a, const Service& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.total > b.total;
  });
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  PeerLists lists;
  lists.services.reserve(services.size());
  for (Service& service : services) lists.services.emplace_back(std::move(service.entry));
  lists.edges.reserve(edges.size());
  for (auto& edge : edges) lists.edges.emplace_back(std::move(edge.second));
  return lists;
}

json::Array apps_of(const std::vector<RowObject>& rows) {
  json::Array apps;
  apps.reserve(rows.size());
  for (const RowObject& row : rows) {
    json::Object app;
    app.set("service", text_of(row, "service"));
    app.set("role", text_of(row, "role"));
    app.set("traces", integer_of(row, "traces"));
    app.set("errors", integer_of(row, "errors"));
    app.set("total", integer_of(row, "total"));
    app.set("last_seen", integer_of(row, "last_seen"));
    std::optional<std::string> runtime =
        runtime_label(optional_text(row, "language"), optional_text(row, "version"), optional_text(row, "framework"));
    app.set("runtime", runtime ? json::Value(std::move(*runtime)) : json::Value());
    apps.emplace_back(std::move(app));
  }
  return apps;
}

json::Array links_of(const std::vector<RowObject>& rows) {
  json::Array links;
  links.reserve(rows.size());
  for (const RowObject& row : rows) {
    json::Object link;
    for (std::string_view key : {"service", "role", "to_service", "to_role", "peer"}) {
      link.set(std::string(key), member_of(row, key));
    }
    for (std::string_view key : {"traces", "total", "errors"}) link.set(std::string(key), integer_of(row, key));
    links.emplace_back(std::move(link));
  }
  return links;
}

}  // namespace

std::string_view short_version(std::string_view version) {
  const std::size_t first = version.find('.');
  if (first == std::string_view::npos) return version;
  return version.substr(0, version.find('.', first + 1));
}

std::optional<std::string> runtime_label(std::optional<std::string_view> language,
                                         std::optional<std::string_view> version,
                                         std::optional<std::string_view> framework) {
  if (!language || language->empty()) return std::nullopt;
  // The first character, upper-cased by the full mapping (which may give several); a first byte
  // that begins no well-formed character is kept as it is.
  const std::size_t first = std::max<std::size_t>(base::utf8_sequence_length(*language, 0), 1);
  std::string label = base::to_upper(language->substr(0, first));
  label += language->substr(first);
  if (version) {
    label += ' ';
    label += short_version(*version);
  }
  if (framework) {
    label += " \u00b7 ";
    const std::size_t space = framework->find(' ');
    if (space == std::string_view::npos) {
      label += *framework;
    } else {
      label += framework->substr(0, space);
      if (space + 1 < framework->size()) {
        label += ' ';
        label += short_version(framework->substr(space + 1));
      }
    }
  }
  return label;
}

std::string role_expression(std::string_view table) {
  return fmt::format("qb_attr({}.attrs, 'service.role')", table);
}

namespace {

// The peers rows grouped by the plain statement, in stored order as the store without the
// peers_group index gave them (see peer_groups.hpp).
std::expected<std::vector<RowObject>, StoreError> peer_groups_by_sql(sqlite::Connection& connection, Clause clause) {
  // No ORDER BY: entries that tie in the sorts below keep the order SQLite gives the groups.
  return query_rows(connection,
                    fmt::format("SELECT service, role, peer, kind, system, address, port, namespace, direction, "
                                "GROUP_CONCAT(DISTINCT alias) AS aliases, COUNT(DISTINCT trace_id) AS traces, SUM(calls) "
                                "AS calls, SUM(duration) AS total, SUM(errors) AS errors, MAX(start) AS last_seen FROM "
                                "peers NOT INDEXED WHERE {} GROUP BY service, role, peer, direction",
                                clause.sql),
                    std::move(clause.params));
}

// The verdict of a clause that names no column (kind:app keeps every trace, as the apps' search
// compares the constant 'app', and any other kind none), as SQLite weighs it without a row; none
// for a clause that needs one, which SQLite refuses to prepare alone.
std::optional<bool> constant_verdict(sqlite::Connection& connection, const Clause& clause) {
  auto statement = prepare_bound(connection, fmt::format("SELECT CASE WHEN ({}) THEN 1 ELSE 0 END", clause.sql),
                                 clause.params, "weigh a search alone");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_int64(0) == 1;
}

using LinkTally = std::expected<std::optional<std::vector<RowObject>>, StoreError>;

LinkTally tally_links_apart(const StoreReader& reader, const Clause& clause, const detail::TimeRange& time_range) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return tally_service_links(*connection, clause, clause.sql == "1 = 1", time_range);
}

// The links' tally on a thread of its own (which keeps the caller's niceness); where no thread can
// be had, a future that tallies them when asked.
std::future<LinkTally> start_link_tally(const StoreReader& reader, Clause clause, detail::TimeRange time_range) {
  auto tally = [&reader, clause = std::move(clause), time_range] {
    return tally_links_apart(reader, clause, time_range);
  };
  try {
    return std::async(std::launch::async, tally);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(tally));
  }
}

std::expected<json::Object, StoreError> services_map_by(const StoreReader& reader, std::string_view search,
                                                        bool plain_sql) {
  // Read before the search compiles since: against the clock, so that the walks' time range is never
  // narrower than the clause's; until: counts from a clock read after it.
  const std::int64_t before = now_micros();
  auto peers_clause = build_where(search, kPeersSearch);
  if (!peers_clause) return std::unexpected(std::move(peers_clause.error()));
  // The apps and links are narrowed by the same search over their traces; compiled once for both.
  auto services_clause = build_where(search, kServicesSearch);
  if (!services_clause) return std::unexpected(std::move(services_clause.error()));
  const detail::TimeRange time_range = detail::search_time_range(search, before, now_micros());
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // A search that keeps every trace reads the apps and links as no search does (in pages, the links
  // whole); one that keeps none has neither.
  std::optional<std::vector<RowObject>> app_rows;
  std::optional<std::vector<RowObject>> link_rows;
  if (!plain_sql) {
    if (const std::optional<bool> verdict = constant_verdict(*connection, *services_clause); verdict) {
      if (*verdict) {
        services_clause = Clause{"1 = 1", {}};
      } else {
        app_rows.emplace();
        link_rows.emplace();
      }
    }
  }
  // The links walk seeks three indexes per link and shares nothing with the other lists, so it runs
  // on a thread and connection of its own meanwhile: the map takes about the longest list's time
  // rather than their sum.
  std::future<LinkTally> links_meanwhile;
  if (!plain_sql && !link_rows) links_meanwhile = start_link_tally(reader, *services_clause, time_range);

  std::optional<std::vector<RowObject>> peer_rows;
  if (!plain_sql) {
    auto kept = kept_peer_groups(*connection, search, *peers_clause);
    if (!kept) return std::unexpected(std::move(kept.error()));
    peer_rows = std::move(*kept);
  }
  if (!plain_sql && !peer_rows) {
    auto tallied = tally_peer_groups(*connection, *peers_clause, time_range);
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    peer_rows = std::move(*tallied);
  }
  if (!peer_rows) {
    auto grouped = peer_groups_by_sql(*connection, std::move(*peers_clause));
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    peer_rows = std::move(*grouped);
  }
  PeerLists peers = peer_lists(*peer_rows);

  if (!plain_sql && !app_rows) {
    auto tallied = tally_app_groups(*connection, *services_clause, time_range);
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    app_rows = std::move(*tallied);
  }
  if (!app_rows) {
    auto grouped = query_rows(
        *connection,
        fmt::format("SELECT service, {} AS role, COUNT(*) AS traces, SUM(status = 'error') AS errors, SUM(duration) "
                    "AS total, MAX(start) AS last_seen, MAX(qb_attr(attrs, 'telemetry.sdk.language')) AS language, "
                    "MAX(qb_attr(attrs, 'process.runtime.version')) AS version, MAX(qb_attr(attrs, "
                    "'quillbrook.framework')) AS framework FROM traces WHERE {} GROUP BY service, role ORDER BY "
                    "service, role",
                    role_expression("traces"), services_clause->sql),
        services_clause->params);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    app_rows = std::move(*grouped);
  }

  if (links_meanwhile.valid()) {
    auto tallied = links_meanwhile.get();
    if (!tallied) return std::unexpected(std::move(tallied.error()));
    link_rows = std::move(*tallied);
  }
  if (!link_rows) {
    auto grouped = query_rows(
        *connection,
        fmt::format("SELECT caller.service AS service, {} AS role, callee.service AS to_service, {} AS to_role, "
                    "w3c.peer AS peer, COUNT(*) AS traces, SUM(callee.duration) AS total, SUM(callee.status = "
                    "'error') AS errors FROM links JOIN traces callee ON callee.id = links.trace_id JOIN traces caller "
                    "ON caller.id = links.linked_trace LEFT JOIN w3c ON w3c.trace_id = links.linked_trace AND "
                    "w3c.span_id = links.linked_span AND w3c.side = 'out' WHERE links.kind = 'called_by' AND "
                    "links.linked_trace IN (SELECT id FROM traces WHERE {}) GROUP BY 1, 2, 3, 4, 5 ORDER BY traces DESC",
                    role_expression("caller"), role_expression("callee"), services_clause->sql),
        std::move(services_clause->params));
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    link_rows = std::move(*grouped);
  }

  json::Object answer;
  answer.set("apps", apps_of(*app_rows));
  answer.set("edges", std::move(peers.edges));
  answer.set("links", links_of(*link_rows));
  answer.set("services", std::move(peers.services));
  return answer;
}

}  // namespace

std::expected<json::Object, StoreError> services_map(const StoreReader& reader, std::string_view search) {
  return services_map_by(reader, search, false);
}

std::expected<json::Object, StoreError> detail::services_map_by_sql(const StoreReader& reader,
                                                                   std::string_view search) {
  return services_map_by(reader, search, true);
}

}  // namespace qb::store
