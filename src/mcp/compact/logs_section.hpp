#pragma once
// The log records of one stored trace document, as a section of a trace view: with `all`, every
// record (up to 200 shown); else only warnings, errors and critical records (up to 10 shown). The
// header counts every selected record, also those past the cap.

#include <optional>
#include <string>

#include "json/value.hpp"

namespace qb::mcp {

// Whether the record is selected: always with `all`, else when its level is exactly "warning",
// "error" or "critical" (case matters: "WARNING" and "warn" are not).
[[nodiscard]] bool is_warning_or_worse(bool all, const json::Value& log);

// "logs (N):" or "logs from warning (N):" and one line per shown record:
// "  level logger: message (file.py:12)". None when no record is selected.
[[nodiscard]] std::optional<std::string> logs_section(const json::Value& doc, bool all);

}  // namespace qb::mcp
