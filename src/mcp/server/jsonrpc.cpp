/*
 * Turns one input line into a request, notification or response, or into a refusal ready to be
 * sent, and writes replies back as compact JSON. The checks in read_message run from the outside
 * in: JSON, object, id, version, method. The id is taken early so that later refusals can carry
 * it.
 */
#include "mcp/server/jsonrpc.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::mcp {
namespace {

RpcRefusal invalid(json::Value id, std::string message) {
  return RpcRefusal{std::move(id), RpcError{kInvalidRequest, std::move(message)}};
}

bool usable_id(const json::Value& id) { return id.as_string() != nullptr || id.is_number(); }

}  // namespace

std::expected<RpcMessage, RpcRefusal> read_message(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(RpcRefusal{nullptr, RpcError{kParseError, "parse error: " + parsed.error().message}});
  if (parsed->as_array() != nullptr) return std::unexpected(invalid(nullptr, "batches are not supported"));
  json::Object* message = parsed->as_object();
  if (message == nullptr) return std::unexpected(invalid(nullptr, "a message is a JSON object"));

  json::Value id;
  // An unusable id, such as true or null, leaves id null here and is refused only after the
  // version and method checks.
  if (json::Value* given = message->find("id"); given != nullptr && usable_id(*given)) id = std::move(*given);
  const json::Value* version = message->find("jsonrpc");
  if (version == nullptr || version->as_string() == nullptr || *version->as_string() != "2.0") {
    return std::unexpected(invalid(std::move(id), "\"jsonrpc\" must be \"2.0\""));
  }
  const json::Value* method = message->find("method");
  if (method == nullptr) {
    if (!id.is_null() && (message->contains("result") || message->contains("error"))) {
      return RpcMessage{RpcMessage::Kind::kResponse, {}, std::move(id), nullptr};
    }
    return std::unexpected(invalid(std::move(id), "a message needs a \"method\""));
  }
  if (method->as_string() == nullptr) return std::unexpected(invalid(std::move(id), "\"method\" must be a string"));

  RpcMessage out;
  out.method = *method->as_string();
  if (json::Value* params = message->find("params")) out.params = std::move(*params);
  // Looked up again because a null id may mean absent or unusable: {"method": "ping"} with the
  // right version is a notification, the same with "id": null is refused. A usable value was moved
  // out above, so only its presence counts.
  if (const json::Value* given = message->find("id"); given == nullptr) {
    out.kind = RpcMessage::Kind::kNotification;
  } else if (id.is_null()) {
    return std::unexpected(invalid(nullptr, "\"id\" must be a string or a number"));
  } else {
    out.kind = RpcMessage::Kind::kRequest;
    out.id = std::move(id);
  }
  return out;
}

std::string response_text(const json::Value& id, const RpcReply& reply) {
  json::Object response;
  response.set("jsonrpc", "2.0");
  response.set("id", id);
  // Exactly one of result and error is set, as JSON-RPC requires.
  if (reply) {
    response.set("result", *reply);
  } else {
    json::Object error;
    error.set("code", reply.error().code);
    error.set("message", reply.error().message);
    response.set("error", std::move(error));
  }
  return json::to_compact(response);
}

}  // namespace qb::mcp
