#pragma once
// What the server tells a client in the answer to initialize: its name, its single capability
// (tools) and instructions on how an AI agent best uses the tools, and the protocol version.

#include <array>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

// Protocol versions this server speaks, newest first: ours, then every version that the pinned
// TypeScript SDK of the end-to-end tests offers. A client asking for another gets the newest.
inline constexpr std::array<std::string_view, 6> kProtocolVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05", "2024-10-07"};

inline constexpr std::string_view kInstructions =
    "Quillbrook records what the app does on each request, task and command: SQL, errors, logs, timings; and finds "
    "issues in it (N+1 and duplicate queries, slow queries, long transactions, exceptions) with where in the code "
    "and how to fix them. To check a change: find_traces or wait_for_trace for the request, get_trace for what it "
    "did, fix, make the request again, compare_traces. Answers leave out SQL parameters and variables' values "
    "unless the server was started with --values.";

// "capabilities" ({"tools": {}}), "serverInfo" and "instructions", built afresh; the protocol
// version is the session's and added by initialize_result.
[[nodiscard]] json::Object server_info();

// The answer to an initialize request with these params: server_info and the protocol version,
// the client's own when this server speaks it, else the newest.
[[nodiscard]] json::Value initialize_result(const json::Value& params);

}  // namespace qb::mcp
