/*
 * Builds the initialize answer in two steps: server_info makes the fixed part, and
 * initialize_result adds the protocol version it settles from the client's params.
 */
#include "mcp/server/server_info.hpp"

namespace qb::mcp {

json::Object server_info() {
  json::Object capabilities;
  capabilities.set("tools", json::Object{});
  json::Object about;
  about.set("name", "quillbrook");
  about.set("title", "Quillbrook");
  about.set("version", "0.1.1");
  json::Object info;
  info.set("capabilities", std::move(capabilities));
  info.set("serverInfo", std::move(about));
  info.set("instructions", kInstructions);
  return info;
}

json::Value initialize_result(const json::Value& params) {
  // Stays the newest when the client's version is missing, not a string or not in the list;
  // otherwise the matching entry replaces it.
  std::string_view version = kProtocolVersions.front();
  if (const json::Value* asked = params.find("protocolVersion"); asked != nullptr && asked->as_string() != nullptr) {
    for (const std::string_view known : kProtocolVersions) {
      if (*asked->as_string() == known) version = known;
    }
  }
  json::Object result = server_info();
  result.set("protocolVersion", version);
  return result;
}

}  // namespace qb::mcp
