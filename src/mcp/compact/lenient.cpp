/*
 * Reads members of JSON whose shape is unknown, falling back to neutral values where a key or kind
 * does not match. The text, integer and list overloads for json::Value go through object_of, so a
 * row that is no object becomes an empty one and follows the missing-key path. Fallback objects,
 * arrays and null are static, so the returned references outlive the call; text views point into
 * the caller's document.
 */
#include "mcp/compact/lenient.hpp"

namespace qb::mcp {

const json::Object& object_of(const json::Value& value) {
  static const json::Object kEmpty;
  const json::Object* object = value.as_object();
  return object != nullptr ? *object : kEmpty;
}

const json::Array& array_of(const json::Value& value) {
  static const json::Array kEmpty;
  const json::Array* array = value.as_array();
  return array != nullptr ? *array : kEmpty;
}

std::string_view text_of(const json::Object& row, std::string_view key) {
  const json::Value* value = row.find(key);
  if (value == nullptr) return {};
  const std::string* text = value->as_string();
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::string_view text_of(const json::Value& row, std::string_view key) { return text_of(object_of(row), key); }

std::int64_t int_field(const json::Object& row, std::string_view key) {
  const json::Value* value = row.find(key);
  // A missing key, a wrong kind and a stored 0 all give 0; a caller that must tell them apart has
  // to use find and as_int64 itself.
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

std::int64_t int_field(const json::Value& row, std::string_view key) { return int_field(object_of(row), key); }

const json::Array& list_of(const json::Object& row, std::string_view key) {
  static const json::Array kEmpty;
  const json::Value* value = row.find(key);
  return value != nullptr ? array_of(*value) : kEmpty;
}

const json::Array& list_of(const json::Value& row, std::string_view key) { return list_of(object_of(row), key); }

const json::Value& member_of(const json::Value& row, std::string_view key) {
  static const json::Value kNull;
  const json::Value* value = row.find(key);
  return value != nullptr ? *value : kNull;
}

bool flag_of(const json::Value& row, std::string_view key) {
  const json::Value* value = row.find(key);
  const bool* flag = value != nullptr ? value->as_bool() : nullptr;
  // as_bool yields a pointer, so a stored false is non-null and the value must be tested too.
  return flag != nullptr && *flag;
}

const json::Value* attr_of(const json::Value& item, std::string_view key) {
  const json::Value* attrs = item.find("attrs");
  return attrs != nullptr ? attrs->find(key) : nullptr;
}

std::string_view attr_text(const json::Value& item, std::string_view key) {
  const json::Value* value = attr_of(item, key);
  if (value == nullptr) return {};
  const std::string* text = value->as_string();
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

}  // namespace qb::mcp
