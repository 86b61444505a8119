/*
 * Runs a tool call by walking a fixed table of names and function pointers until one equals the
 * requested name. The matching tool gets the server and arguments unchanged, and its value or
 * error becomes a text or failure outcome. A name that matches nothing falls out of the loop and
 * is handed back.
 */
#include "mcp/tools/dispatch.hpp"

#include <array>
#include <utility>

#include "mcp/compact/text.hpp"
#include "mcp/tools/detail/tools.hpp"

namespace qb::mcp {
namespace {

using Tool = detail::ToolAnswer (*)(const ToolServer&, const json::Object&);

// In catalogue order.
constexpr std::array<std::pair<std::string_view, Tool>, 9> kTools = {{
    {"find_traces", detail::find_traces},
    {"get_trace", detail::get_trace},
    {"wait_for_trace", detail::wait_for_trace},
    {"compare_traces", detail::compare_traces},
    {"list_issues", detail::list_issues},
    {"get_issue", detail::get_issue},
    {"list_endpoints", detail::list_endpoints},
    {"list_calls", detail::list_calls},
    {"search_logs", detail::search_logs},
}};

}  // namespace

ToolOutcome dispatch_tool(const ToolServer& server, std::string_view name, const json::Object& args) {
  for (const auto& [tool_name, tool] : kTools) {
    if (tool_name != name) continue;
    detail::ToolAnswer answer = tool(server, args);
    if (!answer) return ToolOutcome{ToolOutcome::Kind::kFailure, std::move(answer.error())};
    // An answer can run to megabytes before the cut, so it is moved.
    return ToolOutcome{ToolOutcome::Kind::kText, cut_answer(std::move(*answer))};
  }
  return ToolOutcome{ToolOutcome::Kind::kNoSuchTool, std::string(name)};
}

}  // namespace qb::mcp
