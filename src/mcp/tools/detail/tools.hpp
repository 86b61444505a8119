/*
 * Declares the tools' bodies under one shared signature, so that dispatch can keep them in a table
 * of function pointers and call the one whose name matches. Each takes the server state and the
 * argument object read-only and has to read and check its own arguments. The expected value
 * carries the answer, the error the text for the client.
 */
#pragma once
// The nine tools' bodies, for dispatch: each returns its answer (not yet cut) or its failure text.

#include <expected>
#include <string>

#include "json/value.hpp"
#include "mcp/server/tool_server.hpp"

namespace qb::mcp::detail {

using ToolAnswer = std::expected<std::string, std::string>;

[[nodiscard]] ToolAnswer find_traces(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer get_trace(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer wait_for_trace(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer compare_traces(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer list_issues(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer get_issue(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer list_endpoints(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer list_calls(const ToolServer& server, const json::Object& args);
[[nodiscard]] ToolAnswer search_logs(const ToolServer& server, const json::Object& args);

}  // namespace qb::mcp::detail
