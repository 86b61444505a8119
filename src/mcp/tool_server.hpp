#pragma once
// The MCP server's state, built once by the program's entry and handed to the service loop.

#include <string>
#include <string_view>

namespace qb::mcp {

// The store directory as given on the command line (nothing is created or opened here) and whether
// tools may show SQL parameters and local variables.
struct ToolServer {
  std::string dir;
  bool values = false;
};

// Cannot fail and touches nothing on disk: the tools open the store when they are called.
[[nodiscard]] ToolServer new_tool_server(std::string_view dir, bool values);

}  // namespace qb::mcp
