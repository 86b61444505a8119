/*
 * Boils a trace down to the values stored beside its document and turns log levels into numbers.
 * trace_columns walks the spans once, then the issues, and takes the rest from list sizes and
 * attributes. Alias and issue-kind sets become one text column each through list_text.
 */
#include "store/write/trace_columns.hpp"

#include "analysis/attrs.hpp"
#include "base/unicode_case.hpp"
#include "store/values/text_sets.hpp"
#include "store/values/value_texts.hpp"

namespace qb::store {

TraceColumns trace_columns(const protocol::Trace& trace) {
  TraceColumns columns;
  std::uint64_t db_time = 0;  // unsigned: a hostile duration must wrap, not overflow
  for (const protocol::Span& span : trace.spans) {
    if (span.kind == "sql") {
      ++columns.queries;
      db_time += static_cast<std::uint64_t>(span.duration);
    } else if (span.kind == "mail") {
      ++columns.mails;
    }
  }
  // The cast keeps all 64 bits, so a sum beyond the signed maximum comes out negative.
  columns.db_time = static_cast<std::int64_t>(db_time);
  for (const protocol::Issue& issue : trace.issues) {
    if (issue.kind != "error") ++columns.issues;
  }
  columns.issue_kinds = list_text(issue_kind_set(trace));
  columns.errors = static_cast<std::int64_t>(trace.errors.size());
  columns.logs = static_cast<std::int64_t>(trace.logs.size());
  columns.db_aliases = list_text(db_alias_set(trace));
  columns.cache_aliases = list_text(cache_alias_set(trace));

  const json::Value* state = trace.attrs.find("task.state");
  // The test has to come first, since it also covers an absent attribute, whose null pointer must
  // not be dereferenced.
  if (analysis::truthy(state)) columns.task_state = base::to_lower(attr_text(*state));
  // A boosted flag without a truthy htmx.request leaves the column unset.
  if (analysis::truthy(trace.attrs.find("htmx.request"))) {
    columns.htmx = analysis::truthy(trace.attrs.find("htmx.boosted")) ? "boosted" : "request";
  }
  columns.service = truthy_attr_text(trace.attrs, "service.name", "");
  columns.attrs = object_json(trace.attrs);
  return columns;
}

std::int64_t level_number(std::string_view level) {
  if (level == "debug") return 10;
  if (level == "info") return 20;
  if (level == "warning") return 30;
  if (level == "error") return 40;
  if (level == "critical") return 50;
  return 0;
}

}  // namespace qb::store
