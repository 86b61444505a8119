#pragma once
// The derived columns of a `traces` row: what the reads filter, group and list by without parsing
// the stored document. A pure function of the trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/trace.hpp"

namespace qb::store {

struct TraceColumns {
  std::int64_t queries = 0;  // spans of kind "sql"
  std::int64_t db_time = 0;  // their durations added up (wrapping, as the unsigned sum would)
  std::int64_t issues = 0;   // issues whose kind is not "error"
  std::string issue_kinds;   // list text of every issue kind, "error" included
  std::int64_t errors = 0;
  std::int64_t logs = 0;
  std::int64_t mails = 0;  // spans of kind "mail"
  std::string db_aliases;
  std::string cache_aliases;
  std::optional<std::string> task_state;  // "task.state" lower-cased when truthy
  std::optional<std::string_view> htmx;   // "boosted", "request" or none
  std::string service;                    // "service.name" when truthy, else ""
  std::string attrs;                      // the attrs object as compact JSON

  friend bool operator==(const TraceColumns&, const TraceColumns&) = default;
};

[[nodiscard]] TraceColumns trace_columns(const protocol::Trace& trace);

// level_no of a log level: debug 10, info 20, warning 30, error 40, critical 50, anything else
// (other cases of these words included) 0.
[[nodiscard]] std::int64_t level_number(std::string_view level);

}  // namespace qb::store
