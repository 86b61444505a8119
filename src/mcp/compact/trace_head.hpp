#pragma once
// The one-line summary of a stored trace document that heads a trace view and each side of a
// comparison: what ran, how long, its SQL and its view, e.g.
// "GET /orders → 200 · 12.3 ms · 4 SQL (3.1 ms) · view orders.list".

#include <string>

#include "json/value.hpp"

namespace qb::mcp {

// Reads the document leniently (lenient.hpp); never fails. No line break in the result.
[[nodiscard]] std::string trace_head(const json::Value& doc);

}  // namespace qb::mcp
