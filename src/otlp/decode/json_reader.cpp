/*
 * Builds OTLP records from a parsed JSON tree, top down: each reader looks up its members by name
 * and hands their values to the readers of the smaller records. There are two routes to the spans,
 * a full tree of records or a visitor that gets one span after the other, and both end in
 * span_from_json, so a span reads the same either way. Attribute values are the recursive part,
 * where any_value_from_json and key_value_from_json call each other through list_of. Nothing is
 * kept between calls.
 */
#include "otlp/decode/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/ascii.hpp"

namespace qb::otlp {
namespace {

// The member named `camel`, or when there is none the one named `snake`; nullptr when the value
// is not an object or has neither.
const json::Value* member(const json::Value& value, std::string_view camel, std::string_view snake = {}) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return nullptr;
  if (const json::Value* found = object->find(camel)) return found;
  // An empty `snake` means that the field has one spelling, as "name" and "kind" do, so there is
  // no second lookup.
  return snake.empty() ? nullptr : object->find(snake);
}

// A missing member and one of another type both give "", so {"name":5} reads like a span without a
// name.
std::string text_of(const json::Value* m) {
  if (m == nullptr) return {};
  const std::string* s = m->as_string();
  return s != nullptr ? *s : std::string{};
}

// Anything but an array gives an empty list. Each element yields one record in the same order,
// even one that `read` can make nothing of, so the list keeps its length.
template <class Record, class Read>
std::vector<Record> list_of(const json::Value* m, Read read) {
  std::vector<Record> out;
  const json::Array* array = m != nullptr ? m->as_array() : nullptr;
  if (array == nullptr) return out;
  out.reserve(array->size());
  for (const json::Value& element : *array) out.push_back(read(element));
  return out;
}

// Takes the object that holds "attributes", not the list itself, so spans, events and resources
// can share it.
std::vector<KeyValue> attributes_of(const json::Value& value) {
  return list_of<KeyValue>(member(value, "attributes"), key_value_from_json);
}

// The range is checked in 128 bits before narrowing, so nothing wraps or clamps: for 32-bit flags
// 4294967295 is kept, while 4294967296 and -5 give 0.
template <class Unsigned>
Unsigned unsigned_field(const json::Value* m) {
  if (m == nullptr) return 0;
  const std::optional<Int128> v = integer_from_json(*m);
  if (!v || *v < 0 || *v > static_cast<Int128>(std::numeric_limits<Unsigned>::max())) return 0;
  return static_cast<Unsigned>(*v);
}

// A JSON integer within the signed 32-bit range; enum names are handled by the callers.
std::optional<std::int32_t> int32_number(const json::Value& v) {
  const std::optional<std::int64_t> i = v.as_int64();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*i);
}

// Names match in their exact case, and any other text gives 0, the digits "2" included. Numbers
// are not held to the named kinds: 9 stays 9, and only one outside 32 bits becomes 0.
std::int32_t span_kind(const json::Value* m) {
  if (m == nullptr) return 0;
  if (const std::string* name = m->as_string()) {
    if (*name == "SPAN_KIND_INTERNAL") return 1;
    if (*name == "SPAN_KIND_SERVER") return 2;
    if (*name == "SPAN_KIND_CLIENT") return 3;
    if (*name == "SPAN_KIND_PRODUCER") return 4;
    if (*name == "SPAN_KIND_CONSUMER") return 5;
    return 0;
  }
  return int32_number(*m).value_or(0);
}

// Follows the rules of span_kind. "STATUS_CODE_UNSET" needs no line of its own, as it gets its 0
// from the fallback.
std::int32_t status_code(const json::Value* m) {
  if (m == nullptr) return 0;
  if (const std::string* name = m->as_string()) {
    if (*name == "STATUS_CODE_OK") return 1;
    if (*name == "STATUS_CODE_ERROR") return 2;
    return 0;
  }
  return int32_number(*m).value_or(0);
}

}  // namespace

// Integers in the tree come in an unsigned and a signed form, and both widen to 128 bits without
// loss. A float has neither form and is no text, so it ends as none.
std::optional<Int128> integer_from_json(const json::Value& value) {
  if (const std::uint64_t* u = value.as_unsigned()) return static_cast<Int128>(*u);
  if (const std::int64_t* i = value.as_signed()) return static_cast<Int128>(*i);
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only one sign was taken off, so "-" fails here as empty and "+-1" on its second sign.
  if (digits.empty() || !base::all_ascii_digits(digits)) return std::nullopt;
  // Accumulated as a negative number, whose range is one larger, so that the smallest value reads too.
  constexpr Int128 kMin = static_cast<Int128>(static_cast<unsigned __int128>(1) << 127);  // -2^127
  Int128 acc = 0;
  for (const char c : digits) {
    const int d = c - '0';
    // Tests whether acc * 10 - d would pass the minimum, before computing it. Division rounds
    // toward zero, which makes the bound exact. With a minimum of -128, digit 8 gives (-128 + 8) /
    // 10 = -12, so -12 may go on to -128; digit 9 gives -11, so -12 is refused before it becomes
    // -129.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;  // 2^127 does not fit
  return -acc;
}

// The result may have any length, as nothing here checks for 8 or 16 bytes.
std::string hex_id_from_json(const json::Value* m) {
  std::string out;
  const std::string* text = m != nullptr ? m->as_string() : nullptr;
  if (text == nullptr) return out;
  out.reserve(text->size() / 2);
  for (std::size_t i = 0; i + 1 < text->size(); i += 2) {
    // The second digit is tested before the first character is looked at, so "+z" is skipped as
    // well.
    const int low = base::hex_digit_value((*text)[i + 1]);
    if (low < 0) continue;
    const char first = (*text)[i];
    if (first == '+') {
      out.push_back(static_cast<char>(low));
    } else if (const int high = base::hex_digit_value(first); high >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
    }
  }
  return out;
}

// Members are tried in the fixed order below, whatever their order in the JSON, and the first
// usable one wins. A mistyped text, boolean, integer or double lets the next be tried, but an
// array or key-value list counts as soon as its member exists: a null "arrayValue" gives an empty
// array and hides "kvlistValue". When nothing applies the value stays unset.
AnyValue any_value_from_json(const json::Value& value) {
  AnyValue out;
  if (const json::Value* m = member(value, "stringValue", "string_value"); m != nullptr && m->as_string()) {
    out.value = *m->as_string();
    return out;
  }
  if (const json::Value* m = member(value, "boolValue", "bool_value"); m != nullptr && m->as_bool()) {
    out.value = *m->as_bool();
    return out;
  }
  if (const json::Value* m = member(value, "intValue", "int_value")) {
    if (const std::optional<Int128> i = integer_from_json(*m)) {
      // Beyond 64 bits both signs saturate to the maximum, so 99999999999999999999 and its
      // negative read alike. Beyond 128 bits there is no integer at all, and the search goes on
      // with "doubleValue".
      const bool fits = *i >= std::numeric_limits<std::int64_t>::min() && *i <= std::numeric_limits<std::int64_t>::max();
      out.value = fits ? static_cast<std::int64_t>(*i) : std::numeric_limits<std::int64_t>::max();
      return out;
    }
  }
  if (const json::Value* m = member(value, "doubleValue", "double_value"); m != nullptr && m->is_number()) {
    out.value = *m->as_f64();
    return out;
  }
  if (const json::Value* m = member(value, "arrayValue", "array_value")) {
    out.value = ArrayValue{list_of<AnyValue>(member(*m, "values"), any_value_from_json)};
    return out;
  }
  if (const json::Value* m = member(value, "kvlistValue", "kvlist_value")) {
    out.value = KeyValueList{list_of<KeyValue>(member(*m, "values"), key_value_from_json)};
    return out;
  }
  if (const json::Value* m = member(value, "bytesValue", "bytes_value"); m != nullptr && m->as_string()) {
    out.value = *m->as_string();  // the text as sent: not decoded from base64
    return out;
  }
  return out;
}

// A missing "value" leaves the optional unset, while a null one sets it to an AnyValue that holds
// nothing.
KeyValue key_value_from_json(const json::Value& value) {
  KeyValue out;
  out.key = text_of(member(value, "key"));
  if (const json::Value* m = member(value, "value")) out.value = any_value_from_json(*m);
  return out;
}

Event event_from_json(const json::Value& value) {
  Event out;
  out.time_unix_nano = unsigned_field<std::uint64_t>(member(value, "timeUnixNano", "time_unix_nano"));
  out.name = text_of(member(value, "name"));
  out.attributes = attributes_of(value);
  return out;
}

OtlpSpan span_from_json(const json::Value& value) {
  OtlpSpan out;
  out.trace_id = hex_id_from_json(member(value, "traceId", "trace_id"));
  out.span_id = hex_id_from_json(member(value, "spanId", "span_id"));
  out.parent_span_id = hex_id_from_json(member(value, "parentSpanId", "parent_span_id"));
  out.flags = unsigned_field<std::uint32_t>(member(value, "flags"));
  out.name = text_of(member(value, "name"));
  out.kind = span_kind(member(value, "kind"));
  out.start_time_unix_nano = unsigned_field<std::uint64_t>(member(value, "startTimeUnixNano", "start_time_unix_nano"));
  out.end_time_unix_nano = unsigned_field<std::uint64_t>(member(value, "endTimeUnixNano", "end_time_unix_nano"));
  out.attributes = attributes_of(value);
  out.events = list_of<Event>(member(value, "events"), event_from_json);
  // Presence decides, not type: "status":null still gives a Status, with "" and 0, where no member
  // leaves it unset. The scope and the resource are read by the same rule.
  if (const json::Value* status = member(value, "status")) {
    out.status = Status{text_of(member(*status, "message")), status_code(member(*status, "code"))};
  }
  return out;
}

ScopeSpans scope_spans_from_json(const json::Value& value) {
  ScopeSpans out;
  if (const json::Value* scope = member(value, "scope")) {
    out.scope = InstrumentationScope{text_of(member(*scope, "name")), text_of(member(*scope, "version"))};
  }
  out.spans = list_of<OtlpSpan>(member(value, "spans"), span_from_json);
  return out;
}

ResourceSpans resource_spans_from_json(const json::Value& value) {
  ResourceSpans out;
  if (const json::Value* resource = member(value, "resource")) out.resource = Resource{attributes_of(*resource)};
  out.scope_spans = list_of<ScopeSpans>(member(value, "scopeSpans", "scope_spans"), scope_spans_from_json);
  return out;
}

// Calls run open_resource, then open_scope, its spans and close_scope for each scope, then
// close_resource. The scope's name and the resource's attributes come only with the closing calls,
// so a visitor has to hold spans without them until then. Each open gets its close, even when a
// list is missing or an element is no object.
void visit_resource_spans_from_json(const json::Value& value, SpanVisitor& spans) {
  spans.open_resource();
  const json::Value* scope_spans = member(value, "scopeSpans", "scope_spans");
  if (const json::Array* array = scope_spans != nullptr ? scope_spans->as_array() : nullptr) {
    for (const json::Value& element : *array) {
      spans.open_scope();
      const json::Value* list = member(element, "spans");
      if (const json::Array* elements = list != nullptr ? list->as_array() : nullptr) {
        // The record is a temporary that ends with the call, so a visitor must copy or move out
        // what it keeps.
        for (const json::Value& span : *elements) spans.span(span_from_json(span));
      }
      const json::Value* scope = member(element, "scope");
      spans.close_scope(scope != nullptr ? text_of(member(*scope, "name")) : std::string());
    }
  }
  const json::Value* resource = member(value, "resource");
  spans.close_resource(resource != nullptr ? attributes_of(*resource) : std::vector<KeyValue>{});
}

}  // namespace qb::otlp
