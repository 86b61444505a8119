#include "otlp/assemble/attribute_value.hpp"

#include <cmath>
#include <type_traits>

#include "json/writer.hpp"
#include "otlp/assemble/ids.hpp"

namespace qb::otlp {
namespace {

json::Value convert(const AnyValue& value, int lists_around);

std::vector<json::Object::Member> convert_members(const std::vector<KeyValue>& attributes, int lists_around,
                                                  std::size_t extra) {
  std::vector<json::Object::Member> members;
  members.reserve(attributes.size() + extra);
  for (const KeyValue& kv : attributes) {
    members.emplace_back(kv.key, kv.value ? convert(*kv.value, lists_around) : json::Value());
  }
  return members;
}

json::Object convert_map(const std::vector<KeyValue>& attributes, int lists_around) {
  return json::Object::from_unsorted(convert_members(attributes, lists_around, 0));
}

// `lists_around`: how many key-value lists enclose this value.
json::Value convert(const AnyValue& value, int lists_around) {
  return std::visit(
      [lists_around](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return json::Value();
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? json::Value(v) : json::Value();
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          json::Array out;
          out.reserve(v.values.size());
          for (const AnyValue& element : v.values) out.push_back(convert(element, lists_around));
          return out;
        } else if constexpr (std::is_same_v<T, KeyValueList>) {
          if (lists_around >= kMaxNestedKeyValueLists) return json::Value();
          return json::to_compact(json::Value(convert_map(v.values, lists_around + 1)));
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          return hex_bytes(v.bytes);
        } else {
          return json::Value(v);  // text, boolean, signed integer
        }
      },
      value.value);
}

}  // namespace

json::Value attribute_value(const std::optional<AnyValue>& value) {
  return value ? convert(*value, 0) : json::Value();
}

json::Value attribute_value(const AnyValue& value) { return convert(value, 0); }

json::Object attribute_map(const std::vector<KeyValue>& attributes) { return convert_map(attributes, 0); }

std::vector<json::Object::Member> attribute_members(const std::vector<KeyValue>& attributes, std::size_t extra) {
  return convert_members(attributes, 0, extra);
}

}  // namespace qb::otlp
