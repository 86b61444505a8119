/*
 * Writes decoded attribute values as JSON text, appending to a string the caller owns.
 * append_value handles one value and calls itself for array elements; a key-value list goes
 * through list_text and append_map, which come back to it with the count of enclosing lists one
 * higher. Both map writers share one stable sort and then drop all but the last of each run of
 * equal keys, and find_attribute searches from the end, so lookups and written maps agree on which
 * duplicate counts. The functions that return JSON values write the text and parse it back.
 */
#include "otlp/assemble/attribute_value.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

#include "json/key_order.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_record.hpp"

namespace qb::otlp {
namespace {

template <class Text>
void append_value(std::string& out, const BasicAnyValue<Text>& value, int lists_around);

// A key-value list's attribute with the head of its key.
template <class Text>
struct KeyedAttribute {
  // Points into the caller's attributes, so sorting moves small entries and not whole records; the
  // records must outlive the sort.
  const BasicKeyValue<Text>* attribute;
  std::uint64_t head = 0;
};

// Sorts items that have a `head` member by key bytes (json/key_order.hpp: the heads spare most byte
// comparisons), keeping the order of equal keys: the last of a run of one key is the later.
// Attribute lists are short as a rule, and insertion sort is the quickest there.
template <class Item, class Key>
void stable_sort_by_key(std::vector<Item>& items, Key key) {
  const auto before = [&](const Item& a, const Item& b) {
    return json::detail::compare_keys(a.head, key(a), b.head, key(b)) < 0;
  };
  // The comparison reads the heads, so they are all filled in before either sort starts.
  for (Item& item : items) item.head = json::detail::key_head(key(item));
  if (items.size() > 32) {
    std::stable_sort(items.begin(), items.end(), before);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Kept apart because the first shift overwrites slot i. With keys b, a, b the a moves to the
    // front, then the second b stops at once behind the first, giving a, b, b in arrival order.
    Item moving = items[i];
    std::size_t hole = i;
    for (; hole > 0 && before(moving, items[hole - 1]); --hole) items[hole] = items[hole - 1];
    items[hole] = moving;
  }
}

// The text of a key-value list's attribute map; `lists_around` counts the lists enclosing its values.
template <class Text>
void append_map(std::string& out, std::span<const BasicKeyValue<Text>> attributes, int lists_around) {
  std::vector<KeyedAttribute<Text>> order;
  order.reserve(attributes.size());
  for (const BasicKeyValue<Text>& kv : attributes) order.push_back({&kv});
  stable_sort_by_key(order, [](const KeyedAttribute<Text>& a) { return std::string_view(a.attribute->key); });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const BasicKeyValue<Text>& kv = *order[i].attribute;
    // Equal keys are neighbours now, so an entry followed by its own key is outdated: b=1, a=2,
    // b=3 sorts to a=2, b=1, b=3 and b=1 is skipped.
    if (i + 1 < order.size() && std::string_view(order[i + 1].attribute->key) == std::string_view(kv.key)) continue;
    if (!first) out += ',';
    first = false;
    json::append_string(out, kv.key);
    out += ':';
    if (kv.value) {
      append_value(out, *kv.value, lists_around);
    } else {
      out += "null";
    }
  }
  out += '}';
}

// A key-value list's text, the compact JSON of its map; false past the nesting bound (null).
template <class Text>
bool list_text(std::string& text, const BasicKeyValueList<Text>& list, int lists_around) {
  // Counts 0 to 3 pass, so four lists inside one another are written and the fifth is refused
  // before anything is appended.
  if (lists_around >= kMaxNestedKeyValueLists) return false;
  append_map<Text>(text, list.values, lists_around + 1);
  return true;
}

template <class Text>
void append_value(std::string& out, const BasicAnyValue<Text>& value, int lists_around) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, Text>) {
          json::append_string(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the
          // conversion cannot run out of room; to_chars writes no terminator, hence the append up
          // to its end pointer.
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          json::append_double(out, v);  // null when not finite
        } else if constexpr (std::is_same_v<T, BasicArrayValue<Text>>) {
          out += '[';
          for (std::size_t i = 0; i < v.values.size(); ++i) {
            if (i != 0) out += ',';
            // An array adds no escaping, so it passes the count on unchanged; only lists raise it.
            append_value(out, v.values[i], lists_around);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, BasicKeyValueList<Text>>) {
          std::string text;
          if (list_text(text, v, lists_around)) {
            json::append_string(out, text);
          } else {
            out += "null";
          }
        } else {
          // Bytes are the one alternative left; hexadecimal digits need no escaping, so the quotes
          // are added by hand.
          out += '"';
          append_hex_bytes(out, v.bytes);
          out += '"';
        }
      },
      value.value);
}

// Text that does not parse becomes a null value instead of an error.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace

template <class Text>
void append_attribute_value(std::string& out, const BasicKeyValue<Text>& kv) {
  if (kv.value) {
    append_value(out, *kv.value, 0);
  } else {
    out += "null";
  }
}

template <class Text>
void append_attribute_object(std::string& out, std::vector<AttributeMember<Text>>& members) {
  stable_sort_by_key(members, [](const AttributeMember<Text>& m) { return m.key; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const AttributeMember<Text>& m = members[i];
    // Checked before the hole, so a hole gives way to a later member with its key just as a plain
    // member does.
    if (i + 1 < members.size() && members[i + 1].key == m.key) continue;
    if (!first) out += ',';
    first = false;
    if (m.hole) {
      // The marker takes the place of key, colon and value together; any comma before it is
      // already written.
      out += kTextHole;
      continue;
    }
    json::append_string(out, m.key);
    out += ':';
    if (m.attribute != nullptr) {
      append_attribute_value(out, *m.attribute);
    } else {
      json::append_string(out, m.text);
    }
  }
  out += '}';
}

template <class Text>
std::optional<std::string_view> attribute_text(const BasicKeyValue<Text>* kv, std::string& scratch) {
  if (kv == nullptr || !kv->value) return std::nullopt;
  const auto& v = kv->value->value;
  if (const auto* text = std::get_if<Text>(&v)) return std::string_view(*text);
  if (const auto* bytes = std::get_if<BasicBytesValue<Text>>(&v)) {
    scratch.clear();
    append_hex_bytes(scratch, bytes->bytes);
    return std::string_view(scratch);
  }
  if (const auto* list = std::get_if<BasicKeyValueList<Text>>(&v)) {
    scratch.clear();
    // The result needs no check: no list encloses this one, and 0 is below the bound.
    list_text(scratch, *list, 0);
    return std::string_view(scratch);
  }
  return std::nullopt;
}

// No conversion is tried: a double such as 42.0 or a text of digits gives none.
template <class Text>
std::optional<std::int64_t> attribute_integer(const BasicKeyValue<Text>* kv) {
  if (kv == nullptr || !kv->value) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&kv->value->value)) return *i;
  return std::nullopt;
}

template <class Text>
const BasicKeyValue<Text>* find_attribute(std::span<const BasicKeyValue<Text>> attributes, std::string_view key) {
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    if (std::string_view(it->key) == key) return &*it;
  }
  return nullptr;
}

template <class Text>
std::optional<std::string_view> first_attribute_text(std::span<const BasicKeyValue<Text>> attributes,
                                                    std::initializer_list<std::string_view> keys,
                                                    std::string& scratch) {
  for (const std::string_view key : keys) {
    // A key whose last attribute is not a text is passed over for the next key, even if an earlier
    // attribute with that key is a text.
    if (auto text = attribute_text(find_attribute(attributes, key), scratch)) return text;
  }
  return std::nullopt;
}

template <class Text>
json::Value attribute_value(const BasicKeyValue<Text>& kv) {
  std::string text;
  append_attribute_value(text, kv);
  return parsed(text);
}

json::Value attribute_value(const std::optional<AnyValue>& value) { return attribute_value(KeyValue{"", value}); }

json::Object attribute_map(const std::vector<KeyValue>& attributes) {
  std::string text;
  // The template argument is spelled out because a vector does not deduce the span's element type.
  append_map<std::string>(text, attributes, 0);
  json::Value map = parsed(text);
  return map.as_object() != nullptr ? std::move(*map.as_object()) : json::Object();
}

// The templates are defined here and not in the header, so other sources can link only to the
// forms instantiated below: owning strings and string views. A new function template in the header
// needs its line in this list.
#define QB_OTLP_ATTRIBUTE_FUNCTIONS(Text)                                                                           \
  template void append_attribute_value(std::string&, const BasicKeyValue<Text>&);                                 \
  template void append_attribute_object(std::string&, std::vector<AttributeMember<Text>>&);                      \
  template std::optional<std::string_view> attribute_text(const BasicKeyValue<Text>*, std::string&);              \
  template std::optional<std::int64_t> attribute_integer(const BasicKeyValue<Text>*);                             \
  template const BasicKeyValue<Text>* find_attribute(std::span<const BasicKeyValue<Text>>, std::string_view);     \
  template std::optional<std::string_view> first_attribute_text(std::span<const BasicKeyValue<Text>>,             \
                                                                std::initializer_list<std::string_view>,          \
                                                                std::string&);                                    \
  template json::Value attribute_value(const BasicKeyValue<Text>&);
QB_OTLP_ATTRIBUTE_FUNCTIONS(std::string)
QB_OTLP_ATTRIBUTE_FUNCTIONS(std::string_view)
#undef QB_OTLP_ATTRIBUTE_FUNCTIONS

}  // namespace qb::otlp
