#pragma once
// Fixed texts and SQL values made from free attribute values. Attributes are arbitrary JSON (one key
// may hold a string in one trace and a number in the next); the store's text columns, its LIKE-
// matched list columns and its group keys need one reading of each kind. The SDKs write the same
// texts for the same values, since they write the same file: null, the booleans and a whole float
// read None, True, False and 2.0.
//
// None of these fails; all are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "store/sql_value.hpp"

namespace qb::store {

// null -> "None"; booleans -> "True"/"False"; integers (every unsigned and negative one) -> decimal
// digits; a float with a zero fraction below 1e16 in magnitude -> one decimal ("2.0", "-0.0"); any
// other float -> the JSON writer's shortest text ("0.5", "1e16"); a string -> itself; an array or
// object -> its compact JSON text.
[[nodiscard]] std::string attr_text(const json::Value& value);
void append_attr_text(std::string& out, const json::Value& value);

// None for a missing value, null or the empty string; attr_text of anything else (false gives
// "False", 0 gives "0", [] gives "[]").
[[nodiscard]] std::optional<std::string> optional_attr_text(const json::Value* value);

// attr_text of attrs[key] when that is truthy (true, a non-zero number, a non-empty string, array or
// object), else a copy of `fallback`.
[[nodiscard]] std::string truthy_attr_text(const json::Object& attrs, std::string_view key, std::string_view fallback);

// The value with its JSON type kept as far as SQL has one: missing or null -> NULL; booleans -> 1/0;
// integers within signed 64 bits -> INTEGER; larger unsigned integers and floats -> REAL; strings ->
// TEXT; arrays and objects -> TEXT of their compact JSON.
[[nodiscard]] SqlValue attr_sql_value(const json::Value* value);

// The first 16 lowercase hexadecimal digits of the SHA-1 of the text's bytes.
[[nodiscard]] std::string short_hash(std::string_view text);

// Compact JSON of an attribute object, members in their (ascending) key order; "{}" when empty.
[[nodiscard]] std::string object_json(const json::Object& object);

}  // namespace qb::store
