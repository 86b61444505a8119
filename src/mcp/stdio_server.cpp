/*
 * Answers line-based JSON-RPC from a stream on the calling thread, one message at a time.
 * serve_lines reads a line, read_message turns it into a Message or an error text, and answer or
 * refuse writes the reply through send. The first message that is not blank must be an initialize
 * request, or the loop returns an error with nothing written; after that a bad line is refused and
 * reading goes on. serve_stdio runs the same loop on the process's own streams.
 */
#include "mcp/stdio_server.hpp"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qb::mcp {
namespace {

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kParseError = -32700;

// True for an empty line as well, since nothing is found in it either.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.set(key, value);
  return o;
}

void send(std::ostream& out, const json::Value& message) {
  out << json::to_compact(message) << '\n';
  // Without the flush an answer could stay in the stream's buffer while the client waits for it
  // before sending more.
  out.flush();
}

void answer(std::ostream& out, const json::Value& id, json::Value result) {
  send(out, object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

void refuse(std::ostream& out, const json::Value& id, std::int64_t code, std::string_view message) {
  send(out, object({{"error", object({{"code", code}, {"message", message}})}, {"id", id}, {"jsonrpc", "2.0"}}));
}

// One parsed JSON-RPC message: a request has an id, a notification has none.
struct Message {
  std::string method;  // empty for a response from the client
  std::optional<json::Value> id;
  json::Value params;
};

// The accessors give a null pointer for a value of another type, so each type is checked before it
// is dereferenced. The error text serves twice: it ends the handshake, or later goes into a
// refusal.
std::expected<Message, std::string> read_message(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (parsed->as_object() == nullptr) return std::unexpected(std::string("a JSON-RPC message must be an object"));
  Message m;
  if (const json::Value* method = parsed->find("method")) {
    if (method->as_string() == nullptr) return std::unexpected(std::string("a JSON-RPC method must be a string"));
    m.method = *method->as_string();
  }
  if (const json::Value* id = parsed->find("id")) m.id = *id;
  if (const json::Value* params = parsed->find("params")) m.params = *params;
  return m;
}

json::Value initialize_result(const json::Value& params) {
  std::string_view version = kProtocolVersions[0];
  // A missing or non-string version keeps the first entry, as does an unknown one: "2099-01-01" is
  // answered with "2025-06-18". `version` points into the constant table, not into the request.
  if (const json::Value* asked = params.find("protocolVersion"); asked && asked->as_string()) {
    for (const char* known : kProtocolVersions) {
      if (*asked->as_string() == known) version = known;
    }
  }
  return object({
      {"capabilities", object({{"tools", json::Object{}}})},
      {"protocolVersion", version},
      {"serverInfo", object({{"name", "quillbrook-agent"}, {"version", "0.1.1"}})},
  });
}

}  // namespace

std::expected<void, std::string> serve_lines(const ToolServer& server, std::istream& in, std::ostream& out) {
  (void)server;  // the tools that use it come with the catalogue
  std::string line;
  bool initialized = false;
  while (std::getline(in, line)) {
    if (blank(line)) continue;
    auto message = read_message(line);
    if (!initialized) {
      if (!message) return std::unexpected(fmt::format("expected an initialize request: {}", message.error()));
      // Without an id this is a notification, which has no answer, so the handshake could not be
      // completed.
      if (message->method != "initialize" || !message->id) {
        return std::unexpected(fmt::format("expected an initialize request, got {}",
                                           message->method.empty() ? std::string("a response") : message->method));
      }
      answer(out, *message->id, initialize_result(message->params));
      initialized = true;
      continue;
    }
    if (!message) {
      // The id is null because none could be taken from the line.
      refuse(out, nullptr, kParseError, message.error());
      continue;
    }
    // Notifications (initialized, cancelled, ...) and responses need no answer.
    if (!message->id || message->method.empty()) continue;
    if (message->method == "ping") {
      answer(out, *message->id, json::Object{});
    } else if (message->method == "tools/list") {
      answer(out, *message->id, object({{"tools", json::Array{}}}));
    } else {
      // A second initialize ends up here too, as the handshake branch above is passed only once.
      refuse(out, *message->id, kMethodNotFound, "method not found");
    }
  }
  // Reached with no message at all or with blank lines only, as those do not count as the first
  // message.
  if (!initialized) return std::unexpected(std::string("the client closed the connection before initializing"));
  return {};
}

std::expected<void, std::string> serve_stdio(const ToolServer& server) {
  // Must come before any input or output on the standard streams. From then on C stdio calls on
  // the same streams would no longer keep their order with cin and cout.
  std::ios::sync_with_stdio(false);
  return serve_lines(server, std::cin, std::cout);
}

}  // namespace qb::mcp
