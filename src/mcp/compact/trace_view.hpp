#pragma once
// One stored trace as the compact text that get_trace and wait_for_trace answer with, for an AI
// coding agent: sections separated by a blank line,
//
//   head       "ID  GET /orders → 200 · 12.3 ms · 4 SQL (3.1 ms)"
//   issues     each with where in the code, how to fix it and its fingerprint ("issues: none")
//   errors     each exception with its frames and chain (only when there are errors)
//   focus      issues: the interesting span tree and the warnings; tree: the whole span tree and
//              the warnings; sql: every statement grouped, heaviest first; logs: every record
//   related    the traces that enqueued this one, its connection, the ones it enqueued ...

#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace qb::mcp {

// get_trace's views; wait_for_trace always answers with kIssues.
enum class Focus { kIssues, kTree, kSql, kLogs };

// Reads the document and the related-traces object (as `related_traces` gives it) leniently and
// never fails. `now` (µs since the epoch) ages the related traces; `show_values` adds SQL
// parameters and local variables.
[[nodiscard]] std::string trace_view(const json::Value& doc, const json::Value& related, Focus focus, std::int64_t now,
                                     bool show_values);

}  // namespace qb::mcp
