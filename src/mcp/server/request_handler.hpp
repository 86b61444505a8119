#pragma once
// The answer to one MCP request after the handshake. tools/call runs as a job on the blocking pool
// (store reads and wait_for_trace's pauses never hold a runtime thread); every other method is
// answered on the request's own task.
//
//   initialize                 the server information again, with the version settled afresh
//   ping                       {}
//   tools/list                 the nine tools, one page (a cursor is ignored)
//   tools/call                 {"content": [{"type": "text", "text": ...}], "isError": false|true}, or
//                              -32602 "unknown tool: NAME", or -32603 when the job ends without an outcome
//   resources/list, resources/templates/list, prompts/list    empty lists
//   anything else              -32601 with the method's name (logging/setLevel, resources/subscribe,
//                              the task methods ...: the server declares no capability but tools)

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "http/blocking_job.hpp"
#include "json/value.hpp"
#include "mcp/server/jsonrpc.hpp"
#include "mcp/server/tool_server.hpp"

namespace qb::mcp {

// What the request tasks share: the server state and the pool its tool calls run on.
struct McpContext {
  std::shared_ptr<const ToolServer> server;
  http::BlockingExecutor pool;
};

[[nodiscard]] boost::asio::awaitable<RpcReply> handle_mcp_request(McpContext context, std::string method,
                                                                  json::Value params);

// The catalogue checked element by element as tool records (an object with a string "name" and an
// object "inputSchema"); the reader's message for the first that is not.
[[nodiscard]] std::expected<json::Array, std::string> tool_records(json::Value list);

}  // namespace qb::mcp
