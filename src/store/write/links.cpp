#include "store/write/links.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/attrs.hpp"
#include "store/services/peers.hpp"
#include "store/values/value_texts.hpp"
#include "store/write/detail/link_searches.hpp"

namespace qb::store {

namespace {

constexpr std::string_view kInsertEnqueue = "INSERT INTO task_enqueues (task_id, trace_id, span_id) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertRun = "INSERT INTO task_runs (task_id, trace_id) VALUES (?1, ?2)";
constexpr std::string_view kInsertW3cIn = "INSERT INTO w3c (trace_id, w3c_trace, w3c_span, side) VALUES (?1, ?2, ?3, 'in')";
constexpr std::string_view kInsertW3cOut =
    "INSERT INTO w3c (trace_id, w3c_trace, w3c_span, side, span_id, peer) VALUES (?1, ?2, ?3, 'out', ?4, ?5)";
constexpr std::string_view kInsertLink = "INSERT INTO links (trace_id, kind, linked_trace, linked_span) VALUES (?1, ?2, ?3, ?4)";

struct FoundLink {
  std::string trace_id, kind, linked_trace, linked_span;
};

// Runs a search for missing links of the trace, appending what it finds. Every search of a write
// runs before its links are inserted (insert_links): the NOT EXISTS tests then see the links as they
// were, as an "INSERT ... SELECT" would, without the temporary table SQLite builds for an INSERT
// that reads its own table.
std::expected<void, StoreError> search_links(sqlite::Connection& connection, std::string_view search,
                                             std::string_view step, std::string_view trace_id,
                                             std::vector<FoundLink>& found) {
  auto statement = connection.cached(search, step);
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind(1, trace_id);
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    found.push_back({std::string((*statement)->column_text(0)), std::string((*statement)->column_text(1)),
                     std::string((*statement)->column_text(2)), std::string((*statement)->column_text(3))});
  }
}

std::expected<void, StoreError> insert_links(sqlite::Connection& connection, const std::vector<FoundLink>& found) {
  for (const FoundLink& link : found) {
    auto statement = connection.cached(kInsertLink, "insert links");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(link.trace_id));
    (*statement)->bind(2, std::string_view(link.kind));
    (*statement)->bind(3, std::string_view(link.linked_trace));
    (*statement)->bind(4, std::string_view(link.linked_span));
    if (auto done = (*statement)->run(); !done) return done;
  }
  return {};
}

// One 'out' row of the trace just written.
struct OutRow {
  std::string w3c_span;
  std::string_view span_id;
};

// The callees waiting for the trace's 'out' rows: for each row in order (the order of their rowids),
// each callee of its W3C span id in the order of the callee's row. The callees of an id are asked
// for once, however many rows carry it.
std::expected<void, StoreError> link_waiting_callees(sqlite::Connection& connection, const protocol::Trace& trace,
                                                     std::string_view w3c_trace, const std::vector<OutRow>& rows,
                                                     std::vector<FoundLink>& found) {
  std::unordered_map<std::string_view, std::vector<std::string>> callees;  // by W3C span id
  callees.reserve(rows.size());
  bool any = false;
  for (const OutRow& row : rows) {
    auto [entry, added] = callees.try_emplace(row.w3c_span);
    if (!added) continue;
    auto statement = connection.cached(detail::kWaitingCallees, "find callees of the trace's calls");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, w3c_trace);
    (*statement)->bind(2, std::string_view(row.w3c_span));
    (*statement)->bind(3, std::string_view(trace.id));
    for (;;) {
      auto found_row = (*statement)->step();
      if (!found_row) return std::unexpected(std::move(found_row.error()));
      if (!*found_row) break;
      entry->second.emplace_back((*statement)->column_text(0));
      any = true;
    }
  }
  if (!any) return {};
  for (const OutRow& row : rows) {
    for (const std::string& callee : callees.find(row.w3c_span)->second) {
      found.push_back({callee, "called_by", trace.id, std::string(row.span_id)});
    }
  }
  return {};
}

bool has_enqueued_by_link(const protocol::Trace& trace) {
  for (const protocol::Link& link : trace.links) {
    if (link.kind == "enqueued_by") return true;
  }
  return false;
}

}  // namespace

std::expected<void, StoreError> write_task_links(sqlite::Connection& connection, const protocol::Trace& trace) {
  // Both sides of the search start from this trace's rows, and a stored copy's rows were deleted
  // before this write: a trace that adds none can complete no pair, so the search is skipped.
  bool wrote_rows = false;
  for (const protocol::Span& span : trace.spans) {
    if (span.kind != "task.enqueue") continue;
    const json::Value* task_id = span.attrs.find("task.id");
    if (!analysis::truthy(task_id)) continue;
    auto statement = connection.cached(kInsertEnqueue, "insert task_enqueues");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(attr_text(*task_id)));
    (*statement)->bind(2, std::string_view(trace.id));
    (*statement)->bind(3, std::string_view(span.id));
    if (auto done = (*statement)->run(); !done) return done;
    wrote_rows = true;
  }
  // A run that its SDK already linked through the queue's headers needs no match by task id.
  const json::Value* task_id = trace.attrs.find("task.id");
  if (trace.kind == "task" && analysis::truthy(task_id) && !has_enqueued_by_link(trace)) {
    auto statement = connection.cached(kInsertRun, "insert task_runs");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(attr_text(*task_id)));
    (*statement)->bind(2, std::string_view(trace.id));
    if (auto done = (*statement)->run(); !done) return done;
    wrote_rows = true;
  }
  if (!wrote_rows) return {};
  std::vector<FoundLink> found;
  if (auto searched = search_links(connection, detail::kLinkRuns, "link task runs to their enqueues", trace.id, found);
      !searched) {
    return searched;
  }
  return insert_links(connection, found);
}

std::expected<void, StoreError> write_w3c_links(sqlite::Connection& connection, const protocol::Trace& trace) {
  const std::optional<std::string> w3c_trace = optional_attr_text(trace.attrs.find("w3c.trace_id"));
  if (!w3c_trace) return {};
  bool wrote_rows = false;  // as for task links: no rows of its own, no pair to complete
  std::vector<OutRow> out_rows;
  if (auto parent = optional_attr_text(trace.attrs.find("w3c.parent_span_id"))) {
    auto statement = connection.cached(kInsertW3cIn, "insert w3c in");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(trace.id));
    (*statement)->bind(2, std::string_view(*w3c_trace));
    (*statement)->bind(3, std::string_view(*parent));
    if (auto done = (*statement)->run(); !done) return done;
    wrote_rows = true;
  }
  for (const protocol::Span& span : trace.spans) {
    std::optional<std::string> w3c_span = optional_attr_text(span.attrs.find("w3c.span_id"));
    if (!w3c_span) continue;
    std::optional<std::string> peer;
    if (auto record = classify_peer(span)) peer = peer_text(*record);
    auto statement = connection.cached(kInsertW3cOut, "insert w3c out");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(trace.id));
    (*statement)->bind(2, std::string_view(*w3c_trace));
    (*statement)->bind(3, std::string_view(*w3c_span));
    (*statement)->bind(4, std::string_view(span.id));
    (*statement)->bind(5, peer);
    if (auto done = (*statement)->run(); !done) return done;
    wrote_rows = true;
    out_rows.push_back({std::move(*w3c_span), span.id});
  }
  if (!wrote_rows) return {};
  // As one search would find them: the trace's callers first, then the callees of its calls.
  std::vector<FoundLink> found;
  if (auto searched = search_links(connection, detail::kLinkCallers, "link the trace to its callers", trace.id, found);
      !searched) {
    return searched;
  }
  if (auto searched = link_waiting_callees(connection, trace, *w3c_trace, out_rows, found); !searched) return searched;
  return insert_links(connection, found);
}

}  // namespace qb::store
