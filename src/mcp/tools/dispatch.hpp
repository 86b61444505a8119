#pragma once
// One MCP tool call: find the tool by name, read its arguments, check for the store, run its store
// reads and render the answer. Runs on a blocking-pool thread and blocks it for the whole call
// (wait_for_trace for up to its time-out plus one poll); several calls may run at once, sharing the
// ToolServer read-only, each read on a connection of its own.

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/server/tool_server.hpp"

namespace qb::mcp {

struct ToolOutcome {
  enum class Kind {
    kText,        // `text` is the answer, already cut to the answer limit
    kFailure,     // `text` tells the client what went wrong; never cut
    kNoSuchTool,  // `text` is the name asked for; no argument was read and the store not touched
  };
  Kind kind = Kind::kText;
  std::string text;

  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// Matches `name` exactly (case matters) against the nine tools and runs that one. Never throws on
// its own account; what the standard library throws (out of memory) the caller's job catches.
[[nodiscard]] ToolOutcome dispatch_tool(const ToolServer& server, std::string_view name, const json::Object& args);

}  // namespace qb::mcp
