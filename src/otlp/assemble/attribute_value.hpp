#pragma once
// OTLP attribute values as the JSON values of a document's attributes, written as JSON text
// straight into the text being built: documents are text from the start, without value trees.
//
// Each function takes the records in either form (otlp/records.hpp): views into a protobuf body,
// or owning records from the OTLP/JSON reader.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

// Key-value lists nested in one another deeper than this become null. Each level writes the text of
// the lists inside it escaped once more, which doubles the backslashes before their quotes: left
// unbounded, a few hundred bytes of nested lists would expand to gigabytes.
inline constexpr int kMaxNestedKeyValueLists = 4;

// The JSON text of a value. No value (absent, or holding no alternative): null. Texts, booleans
// and integers as they are; a double when finite, else null; an array as an array (elements
// converted the same way); a key-value list as a text, the compact JSON of its attribute map (so a
// list never becomes a nested object; see kMaxNestedKeyValueLists); bytes as their hex_bytes text.
template <class Text>
void append_attribute_value(std::string& out, const BasicKeyValue<Text>& kv);

// One member of an attributes object being written: its key, and its value, either an attribute's
// (null when the attribute has none) or a text, or else a hole (otlp/assemble/span_record.hpp)
// that stands for the whole member.
template <class Text>
struct AttributeMember {
  std::string_view key;
  const BasicKeyValue<Text>* attribute = nullptr;
  std::string_view text;  // when `attribute` is nullptr
  bool hole = false;
  std::uint64_t head = 0;  // set while sorting
};
// Writes the members as one JSON object, sorted by key bytes; of a key given twice the later in
// `members` wins. Reorders `members`.
template <class Text>
void append_attribute_object(std::string& out, std::vector<AttributeMember<Text>>& members);

// What a value is where a document wants a text: the text when its JSON value is a string (a
// string, bytes as hex, a key-value list as its JSON text), none otherwise. The view points into
// the value or into `scratch`, valid until `scratch` changes.
template <class Text>
[[nodiscard]] std::optional<std::string_view> attribute_text(const BasicKeyValue<Text>* kv, std::string& scratch);
// The integer when its JSON value is an integer (an int_value), none otherwise.
template <class Text>
[[nodiscard]] std::optional<std::int64_t> attribute_integer(const BasicKeyValue<Text>* kv);
// The last attribute with this key (the one an attribute map keeps), or nullptr.
template <class Text>
[[nodiscard]] const BasicKeyValue<Text>* find_attribute(std::span<const BasicKeyValue<Text>> attributes,
                                                         std::string_view key);
// attribute_text of the last attribute of the first of `keys` whose last attribute reads as a text.
template <class Text>
[[nodiscard]] std::optional<std::string_view> first_attribute_text(std::span<const BasicKeyValue<Text>> attributes,
                                                                   std::initializer_list<std::string_view> keys,
                                                                   std::string& scratch);

// The same conversions as JSON values (the attribute's value; null without one).
template <class Text>
[[nodiscard]] json::Value attribute_value(const BasicKeyValue<Text>& kv);
[[nodiscard]] json::Value attribute_value(const std::optional<AnyValue>& value);
// Every key with its converted value, sorted by key bytes; of a key given twice the later wins.
[[nodiscard]] json::Object attribute_map(const std::vector<KeyValue>& attributes);

}  // namespace qb::otlp
