#pragma once
// OTLP attribute values as the JSON values of a document's attributes.

#include <optional>
#include <vector>

#include "json/value.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

// Key-value lists nested in one another deeper than this become null. Each level writes the text of
// the lists inside it escaped once more, which doubles the backslashes before their quotes: left
// unbounded, a few hundred bytes of nested lists would expand to gigabytes.
inline constexpr int kMaxNestedKeyValueLists = 4;

// No value (absent, or holding no alternative): null. Texts, booleans and integers as they are; a
// double when finite, else null; an array as an array (elements converted the same way); a
// key-value list as a text, the compact JSON of its attribute_map (so a list never becomes a
// nested object; see kMaxNestedKeyValueLists); bytes as their hex_bytes text.
[[nodiscard]] json::Value attribute_value(const std::optional<AnyValue>& value);
[[nodiscard]] json::Value attribute_value(const AnyValue& value);

// Every key with its converted value, sorted by key bytes; of a key given twice the later wins.
[[nodiscard]] json::Object attribute_map(const std::vector<KeyValue>& attributes);
// The same members in input order, not yet sorted, with room for `extra` more.
[[nodiscard]] std::vector<json::Object::Member> attribute_members(const std::vector<KeyValue>& attributes,
                                                                  std::size_t extra = 0);

}  // namespace qb::otlp
