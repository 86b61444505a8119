#include "store/write/links.hpp"

#include <string>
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

// Runs a search for missing links of the trace, then inserts what it found. Searching to the end
// before inserting is what "INSERT ... SELECT" does too (its NOT EXISTS sees the links as they were),
// without the temporary table SQLite builds for an INSERT that reads its own table.
std::expected<void, StoreError> add_links(sqlite::Connection& connection, std::string_view search,
                                          std::string_view step, std::string_view trace_id) {
  struct Found {
    std::string trace_id, kind, linked_trace, linked_span;
  };
  std::vector<Found> found;
  {
    auto statement = connection.cached(search, step);
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, trace_id);
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      found.push_back({std::string((*statement)->column_text(0)), std::string((*statement)->column_text(1)),
                       std::string((*statement)->column_text(2)), std::string((*statement)->column_text(3))});
    }
  }
  for (const Found& link : found) {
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
  return add_links(connection, detail::kLinkRuns, "link task runs to their enqueues", trace.id);
}

std::expected<void, StoreError> write_w3c_links(sqlite::Connection& connection, const protocol::Trace& trace) {
  const std::optional<std::string> w3c_trace = optional_attr_text(trace.attrs.find("w3c.trace_id"));
  if (!w3c_trace) return {};
  bool wrote_rows = false;  // as for task links: no rows of its own, no pair to complete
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
  }
  if (!wrote_rows) return {};
  return add_links(connection, detail::kLinkCallers, "link called traces to their callers", trace.id);
}

}  // namespace qb::store
