/*
 * Copies the directory into an owned string, so the caller's view may end.
 */
#include "mcp/tool_server.hpp"

namespace qb::mcp {

ToolServer new_tool_server(std::string_view dir, bool values) { return ToolServer{std::string(dir), values}; }

}  // namespace qb::mcp
