/*
 * Parses one trace text, fills in the environment label where it is missing, then strips the same
 * tree in place and moves it out to the caller.
 */
#include "sender/prepare_for_cloud.hpp"

#include <string>

#include "json/reader.hpp"
#include "protocol/strip_values.hpp"

namespace qb::sender {

namespace {
constexpr std::string_view kEnvironmentKey = "deployment.environment.name";
}  // namespace

std::optional<json::Value> prepare_for_cloud(std::string_view text, std::string_view environment) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  json::Object* document = parsed->as_object();
  if (document == nullptr) return std::nullopt;

  json::Value* attrs = document->find("attrs");
  // set hands back the value stored in the document, so the label written through attrs below
  // lands in the tree that is returned.
  if (attrs == nullptr) attrs = &document->set("attrs", json::Object{});
  if (json::Object* members = attrs->as_object()) {
    const json::Value* current = members->find(kEnvironmentKey);
    if (current == nullptr || current->is_null()) {
      members->set(std::string(kEnvironmentKey), json::Value(environment));
    }
  }
  // Runs last, over the whole tree, so the label just added passes through it too.
  protocol::strip_values(*parsed);
  return std::move(*parsed);
}

}  // namespace qb::sender
