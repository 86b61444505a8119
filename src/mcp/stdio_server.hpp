#pragma once
// MCP over standard input and output: JSON-RPC 2.0 messages, one per line. The client opens with
// an initialize request, which is answered with the protocol version, the server's capabilities and
// its name; then requests are answered in order until the client closes its side.

#include <expected>
#include <istream>
#include <ostream>
#include <string>

#include "mcp/tool_server.hpp"

namespace qb::mcp {

// Protocol versions this server speaks; a client asking for another gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Serves the messages read from `in`, writing answers to `out` (flushed per line). Returns when
// `in` ends. The error is for a failed initialization only (the first message is not a valid
// initialize request, or the input ends before one): a one-line reason, printed by the caller.
[[nodiscard]] std::expected<void, std::string> serve_lines(const ToolServer& server, std::istream& in,
                                                           std::ostream& out);

// serve_lines over the process's standard input and output.
[[nodiscard]] std::expected<void, std::string> serve_stdio(const ToolServer& server);

}  // namespace qb::mcp
