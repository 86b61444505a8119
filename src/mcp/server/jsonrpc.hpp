#pragma once
// JSON-RPC 2.0 as MCP uses it on standard input and output: one message per line. A line is a
// request (method and id: it gets exactly one response), a notification (method, no id: never
// answered) or a response from the client (ignored: this server sends no requests). Anything else
// is refused with the JSON-RPC error for it, under the message's id when it has a usable one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qb::mcp {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

struct RpcError {
  std::int64_t code = kInternalError;
  std::string message;
};

// A request's answer: its result, or the error it gets.
using RpcReply = std::expected<json::Value, RpcError>;

struct RpcMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  std::string method;   // empty for a response
  json::Value id;       // a string or a number for a request; null otherwise
  json::Value params;   // null when absent
};

// A message that gets an error instead of being served.
struct RpcRefusal {
  json::Value id;  // null when the message has no usable id
  RpcError error;
};

// Reads one line. Not JSON: -32700; JSON but no message of the three kinds (not an object, a batch,
// "jsonrpc" other than "2.0", a method that is no string, an id that is neither a string nor a
// number): -32600.
[[nodiscard]] std::expected<RpcMessage, RpcRefusal> read_message(std::string_view line);

// The response to the request `id` as one line of compact JSON, without the line break.
[[nodiscard]] std::string response_text(const json::Value& id, const RpcReply& reply);

}  // namespace qb::mcp
