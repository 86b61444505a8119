/*
 * Routes one MCP request by its method name to an answer. tools/call is the one path that waits
 * for a job: it checks its parameters, runs dispatch_tool on the pool and turns the outcome into a
 * reply; the other methods answer at once. A tool that runs and fails is still a result, with
 * isError true, while bad parameters, an unknown tool or a failed job become JSON-RPC errors.
 */
#include "mcp/server/request_handler.hpp"

#include <fmt/format.h>

#include <utility>

#include "mcp/server/server_info.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools/tool_catalogue.hpp"

namespace qb::mcp {
namespace {

json::Value object_with(const char* key, json::Value value) {
  json::Object object;
  object.set(key, std::move(value));
  return object;
}

RpcReply list_tools() {
  // A catalogue that fails the check fails the whole request with -32603; no partial list goes
  // out.
  auto records = tool_records(tool_list());
  if (!records) return std::unexpected(RpcError{kInternalError, std::move(records.error())});
  return object_with("tools", std::move(*records));
}

json::Value call_result(std::string text, bool is_error) {
  json::Object item;
  item.set("type", "text");
  item.set("text", std::move(text));
  json::Object result;
  result.set("content", json::Array{std::move(item)});
  result.set("isError", is_error);
  return result;
}

boost::asio::awaitable<RpcReply> call_tool(McpContext context, json::Value params) {
  const json::Value* name = params.find("name");
  if (name == nullptr || name->as_string() == nullptr) {
    co_return std::unexpected(RpcError{kInvalidParams, "tools/call needs a \"name\" string"});
  }
  json::Object args;
  // Absent or null arguments mean an empty object, so a "name" alone is enough to reach the tool;
  // a list or a string is refused.
  if (json::Value* given = params.find("arguments"); given != nullptr && !given->is_null()) {
    if (given->as_object() == nullptr) co_return std::unexpected(RpcError{kInvalidParams, "\"arguments\" must be an object"});
    args = std::move(*given->as_object());
  }
  // Named before the co_await (g++ 12 destroys a capturing lambda built inside one twice). The job
  // owns its reference to the server, the name and the arguments until dispatch_tool returns.
  auto job = [server = context.server, tool = *name->as_string(), args = std::move(args)] {
    return dispatch_tool(*server, tool, args);
  };
  // Suspends until the job ends. An error here means the job gave no outcome at all, unlike
  // kFailure, whose text is passed on as the tool's result.
  auto outcome = co_await http::run_blocking(context.pool, std::move(job));
  if (!outcome) co_return std::unexpected(RpcError{kInternalError, std::move(outcome.error().message)});
  switch (outcome->kind) {
    case ToolOutcome::Kind::kText:
      co_return call_result(std::move(outcome->text), false);
    case ToolOutcome::Kind::kFailure:
      co_return call_result(std::move(outcome->text), true);
    case ToolOutcome::Kind::kNoSuchTool:
      break;
  }
  co_return std::unexpected(RpcError{kInvalidParams, fmt::format("unknown tool: {}", outcome->text)});
}

}  // namespace

std::expected<json::Array, std::string> tool_records(json::Value list) {
  json::Array* tools = list.as_array();
  if (tools == nullptr) return std::unexpected(std::string("the tool list is not an array"));
  // Stops at the first bad record and names its index, counted from zero.
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const json::Value& tool = (*tools)[i];
    const json::Value* name = tool.find("name");
    const json::Value* schema = tool.find("inputSchema");
    if (name == nullptr || name->as_string() == nullptr || schema == nullptr || schema->as_object() == nullptr) {
      return std::unexpected(fmt::format("tool {} of the list has no name or input schema", i));
    }
  }
  // list is this function's own value, so the array can be moved out; without std::move it would
  // be copied.
  return std::move(*tools);
}

// Parameters are taken by value because the coroutine can outlive the statement that started it:
// references could dangle once it suspends.
boost::asio::awaitable<RpcReply> handle_mcp_request(McpContext context, std::string method, json::Value params) {
  if (method == "tools/call") co_return co_await call_tool(std::move(context), std::move(params));
  if (method == "tools/list") co_return list_tools();
  if (method == "initialize") co_return initialize_result(params);
  if (method == "ping") co_return json::Object{};
  if (method == "resources/list") co_return object_with("resources", json::Array{});
  if (method == "resources/templates/list") co_return object_with("resourceTemplates", json::Array{});
  if (method == "prompts/list") co_return object_with("prompts", json::Array{});
  co_return std::unexpected(RpcError{kMethodNotFound, std::move(method)});
}

}  // namespace qb::mcp
