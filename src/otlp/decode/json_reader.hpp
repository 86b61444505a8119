#pragma once
// The OTLP/JSON reader: turns the parsed JSON of an export request into the same records the
// protobuf decoder makes (otlp/records.hpp).
//
// Lenient by design, as exporters differ: it never fails. A member that is missing, of the wrong
// type or unreadable gives the field's default, and every element of a list yields a record (a
// non-object one with all defaults). Members are looked up by their OTLP/JSON name (camelCase) and
// only when that is absent by the protobuf field name (snake_case); a camelCase member of the
// wrong type is not replaced by its snake_case twin. Ids are hexadecimal texts, 64-bit numbers
// JSON numbers or decimal texts, span kinds and status codes numbers or enum names.
//
// The readers recurse through nested array and key-value-list values without a limit of their
// own: the JSON parser's nesting budget bounds the tree they are given. Pure functions.

#include <optional>

#include "json/value.hpp"
#include "otlp/decode/span_visitor.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

using Int128 = __int128;

// One element of the request's resource-spans array.
[[nodiscard]] ResourceSpans resource_spans_from_json(const json::Value& value);
// The same element read span by span into `spans`: the records of one span at a time.
void visit_resource_spans_from_json(const json::Value& value, SpanVisitor& spans);
[[nodiscard]] ScopeSpans scope_spans_from_json(const json::Value& value);
[[nodiscard]] OtlpSpan span_from_json(const json::Value& value);
[[nodiscard]] Event event_from_json(const json::Value& value);
[[nodiscard]] KeyValue key_value_from_json(const json::Value& value);
[[nodiscard]] AnyValue any_value_from_json(const json::Value& value);

// An id's bytes from a hexadecimal text, read two bytes of the text at a time: a pair of hex
// digits (any case) gives a byte, "+" and one digit gives that digit's value, any other pair is
// skipped, and an odd last byte is ignored. Not a text (or no member): no bytes.
[[nodiscard]] std::string hex_id_from_json(const json::Value* member);

// A JSON integer, or a text of an optional sign and decimal digits only, within the signed 128-bit
// range; anything else (floats, exponents, spaces, other types) is none.
[[nodiscard]] std::optional<Int128> integer_from_json(const json::Value& value);

}  // namespace qb::otlp
