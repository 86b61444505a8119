/*
 * Edits a parsed trace document in place. Sensitive attributes go first, from the document and
 * then from its spans and logs; the locals of error frames follow. Each step looks up a key and
 * checks the type of what it finds, so an absent key or an odd shape leaves that part unchanged.
 */
#include "protocol/strip_values.hpp"

namespace qb::protocol {
namespace {

void strip_attrs(json::Value& holder) {
  json::Value* attrs = holder.find("attrs");
  if (attrs == nullptr) return;
  if (json::Object* o = attrs->as_object()) {
    o->erase_if([](const std::string& key, const json::Value&) { return is_sensitive_attr(key); });
  }
}

void strip_each_attrs(json::Value& document, std::string_view list_key) {
  json::Value* list = document.find(list_key);
  if (list == nullptr) return;
  json::Array* elements = list->as_array();
  if (elements == nullptr) return;
  for (json::Value& element : *elements) strip_attrs(element);  // find() is null for non-objects
}

void null_locals(json::Value& holder) {
  json::Value* frames = holder.find("frames");
  if (frames == nullptr) return;
  json::Array* list = frames->as_array();
  if (list == nullptr) return;
  for (json::Value& frame : *list) {
    // Assigning through the found pointer keeps the key and replaces its whole value, whatever the
    // type: {"locals":5} becomes {"locals":null}.
    if (json::Value* locals = frame.find("locals")) *locals = nullptr;
  }
}

}  // namespace

// Consulted for document, span and log attributes alike, so a name added here is removed in all
// three.
bool is_sensitive_attr(std::string_view name) {
  return name.starts_with("extra.") || name == "db.params" || name == "mail.body" || name == "mail.html" ||
         name == "user.username" || name == "user.email";
}

void strip_values(json::Value& document) {
  if (document.as_object() == nullptr) return;
  strip_attrs(document);
  strip_each_attrs(document, "spans");
  strip_each_attrs(document, "logs");
  json::Value* errors = document.find("errors");
  if (errors == nullptr) return;
  json::Array* list = errors->as_array();
  if (list == nullptr) return;
  for (json::Value& error : *list) {
    // An error may be any JSON value, such as a plain text, which has no frames to clear.
    if (error.as_object() == nullptr) continue;
    null_locals(error);
    json::Value* chain = error.find("chain");
    if (chain == nullptr) continue;
    if (json::Array* entries = chain->as_array()) {
      for (json::Value& entry : *entries) null_locals(entry);
    }
  }
}

}  // namespace qb::protocol
