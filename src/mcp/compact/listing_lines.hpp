#pragma once
// One store row as the line (or small block) that the MCP listings show. Each renderer is a pure
// function of its row and `now` (microseconds since the epoch, for ages) and reads the row
// leniently (see lenient.hpp): whatever the row holds, a text comes out.

#include <cstdint>
#include <string>

#include "json/value.hpp"

namespace qb::mcp {

// A trace row: "ID  GET /orders → 200 · 45.2 ms · 12 SQL (30.1 ms) · issues: slow-sql · 3m ago".
[[nodiscard]] std::string trace_line(const json::Object& row, std::int64_t now);

// An issue row (or an issue detail): "kind  title", then "    at ..." and "    fix: ..." when
// known, then "    N× · last 3m ago · on GET /a · fingerprint F".
[[nodiscard]] std::string issue_line(const json::Object& row, std::int64_t now);

// A row of the endpoints page: "GET /orders · 12 calls · p50 3.0 ms · p95 9.0 ms · ... · last 1m ago".
[[nodiscard]] std::string endpoint_line(const json::Object& row, std::int64_t now);

// A call group, three lines: its figures, its statement (400 characters at most), and a sample
// trace with the `call:` search that finds the traces making this call.
[[nodiscard]] std::string call_line(const json::Object& row);

// A log row: "2m ago warning app.orders: message · GET /orders (TRACEID)".
[[nodiscard]] std::string log_line(const json::Object& row, std::int64_t now);

}  // namespace qb::mcp
