/*
 * Checks the protobuf trace decoder against byte strings built by hand with the wire helpers, plus
 * one round trip through an encoder. The small builders wrap inner fields into an outer request,
 * so a case spells out just the bytes it is about; the readers then decode and hand back an error
 * text, the first span or one attribute value. All of it goes through the overload that builds the
 * whole request. The tests cover kept fields, exact failure texts with their paths, the nesting
 * budget, and the skipping and merging of fields. Table cases run under a scoped trace, so a
 * mismatch is reported with the name of its case.
 */
#include "otlp/decode/protobuf.hpp"

#include <gtest/gtest.h>

#include "otlp/testing/protobuf_wire.hpp"

namespace qb::otlp {
namespace {

using namespace testing;

// Wraps span fields into a whole request: one resource spans, one scope spans, one span.
std::string request_with_span(const std::string& span_fields) {
  // Read from the inside out: the span is field 2 of a scope spans, that is field 2 of a resource
  // spans, and that is field 1 of the request. Lengths are computed around whatever bytes come in,
  // so malformed span fields still get correct outer framing and the failure arises inside the
  // span.
  return len_field(1, len_field(2, len_field(2, span_fields)));
}
// The argument is the contents of one key-value (field 1 the key, field 2 the value), without its
// own key and length; field 9 of the span adds those.
std::string request_with_attribute(const std::string& key_value_fields) {
  return request_with_span(len_field(9, key_value_fields));
}

// Success yields a marker that matches no expected error text, so a malformed input that is
// accepted shows up as a plain string mismatch.
std::string decode_error(const std::string& bytes) {
  auto decoded = decode_export_request(bytes);
  if (decoded) return "(decoded)";
  return decoded.error().text();
}

// Uses EXPECT and ADD_FAILURE because gtest's ASSERT macros need a function returning void. After
// a failure it returns a default span, so the caller's comparison still runs.
OtlpSpan only_span(const std::string& bytes) {
  auto decoded = decode_export_request(bytes);
  // The message operands are evaluated just when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
  if (!decoded || decoded->resource_spans.empty() || decoded->resource_spans[0].scope_spans.empty() ||
      decoded->resource_spans[0].scope_spans[0].spans.empty()) {
    ADD_FAILURE() << "no span decoded";
    return {};
  }
  return decoded->resource_spans[0].scope_spans[0].spans[0];
}

// Fails unless there is exactly one attribute and it carries a value; the value is copied out
// because the span is local to this function.
AnyValue value_of_only_attribute(const std::string& bytes) {
  const OtlpSpan span = only_span(bytes);
  if (span.attributes.size() != 1 || !span.attributes[0].value) {
    ADD_FAILURE() << "expected one attribute with a value";
    return {};
  }
  return *span.attributes[0].value;
}

// Returns key-value contents for request_with_attribute(). Each round wraps the value as an array
// element (field 1) and that array as a value alternative (field 5), which costs the decoder two
// nesting levels: one for the array, one for the element.
std::string nested_arrays(int depth) {
  std::string value = len_field(1, "leaf");  // string_value
  for (int i = 0; i < depth; ++i) value = len_field(5, len_field(1, value));
  return len_field(1, "k") + len_field(2, value);
}

TEST(ProtobufDecoder, ReadsBackEveryKeptField) {
  ExportTraceServiceRequest request;
  ResourceSpans& rs = request.resource_spans.emplace_back();
  rs.resource = Resource{{KeyValue{"service.name", AnyValue{std::string("shop")}}}};
  ScopeSpans& ss = rs.scope_spans.emplace_back();
  ss.scope = InstrumentationScope{"opentelemetry.instrumentation.django", "0.45b0"};
  OtlpSpan span;
  // The explicit length is needed because the id starts with a zero byte, where a plain C string
  // would end.
  span.trace_id = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  span.span_id = "\x10\x11\x12\x13\x14\x15\x16\x17";
  span.parent_span_id = "\x20\x21\x22\x23\x24\x25\x26\x27";
  span.name = "GET /orders/{id}";
  span.kind = 2;
  span.start_time_unix_nano = 1733990400000000000;
  span.end_time_unix_nano = 1733990400182500000;
  // A value wider than one byte, so the byte order matters: it travels as 01 03 00 00 and the
  // decoder, folding from the last byte down, gets back 0x301.
  span.flags = 0x301;
  // One attribute for each alternative a value can hold, then one without a value. The raw bytes
  // are not valid UTF-8 and must still pass, since the decoder checks the encoding of texts but
  // not of bytes values. The list and the map also contain an empty value and a key without one,
  // which must stay distinct after decoding.
  span.attributes = {
      KeyValue{"http.request.method", AnyValue{std::string("GET")}},
      KeyValue{"http.response.status_code", AnyValue{std::int64_t{200}}},
      KeyValue{"sampled", AnyValue{true}},
      KeyValue{"ratio", AnyValue{0.25}},
      KeyValue{"raw", AnyValue{BytesValue{std::string("\x00\xff", 2)}}},
      KeyValue{"list", AnyValue{ArrayValue{{AnyValue{std::int64_t{-1}}, AnyValue{}}}}},
      KeyValue{"map", AnyValue{KeyValueList{{KeyValue{"a", AnyValue{true}}, KeyValue{"b", std::nullopt}}}}},
      KeyValue{"no value", std::nullopt},
  };
  span.events = {Event{1733990400100000000, "exception",
                       {KeyValue{"exception.type", AnyValue{std::string("ValueError")}}}}};
  span.status = Status{"boom", 2};
  ss.spans.push_back(span);
  // With nothing but a name set, this span shows that its other fields keep their defaults and
  // take nothing from the full span before it.
  ss.spans.push_back(OtlpSpan{.name = "second"});

  auto decoded = decode_export_request(encode(request));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, request);
}

TEST(ProtobufDecoder, NamesEachFailureWithItsPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // Levels run from the innermost field outwards, the order in which the decoder records them
  // while returning; the braces stand for the span field that failed.
  const std::string in_span = "Span.{}: ScopeSpans.spans: ResourceSpans.scope_spans: ExportTraceServiceRequest.resource_spans: ";
  const auto span_path = [&](const std::string& field) {
    std::string path = in_span;
    path.replace(path.find("{}"), 2, field);
    return prefix + path;
  };
  // `want` is the complete error text, or the marker "(recursion)" where the path is too long to
  // write out and its two ends are checked instead.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Some cases fix the order of checks: byte 0x07 has both wire type 7 and field number 0, and the
  // wire type is reported. In the overrun case the outer message claims 2 bytes, which are just
  // the key and length of the inner one. The inner message then reads its 2 bytes beyond that
  // limit and succeeds, so the error belongs to the outer level alone.
  const Case cases[] = {
      {"a key cut short", "\x80", prefix + "invalid varint"},
      {"a varint past 64 bits", std::string(9, '\xff') + "\x02", prefix + "invalid varint"},
      {"a key above 32 bits", varint(0x100000000ULL), prefix + "invalid key value: 4294967296"},
      {"wire type 6", key(1, 6), prefix + "invalid wire type value: 6"},
      {"wire type 7 is checked before the field number", std::string("\x07"), prefix + "invalid wire type value: 7"},
      {"field number 0", varint_field(0, 1), prefix + "invalid tag value: 0"},
      {"a listed message sent as a varint", varint_field(1, 1),
       prefix + "ExportTraceServiceRequest.resource_spans: invalid wire type: Varint (expected LengthDelimited)"},
      {"a start time sent as a varint", request_with_span(varint_field(7, 5)),
       span_path("start_time_unix_nano") + "invalid wire type: Varint (expected SixtyFourBit)"},
      {"flags sent as a fixed64", request_with_span(fixed64_field(16, 1)),
       span_path("flags") + "invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"a length beyond the end", key(1, kLen) + varint(5) + "ab",
       prefix + "ExportTraceServiceRequest.resource_spans: buffer underflow"},
      {"a fixed64 cut short", request_with_span(fixed64_field(8, 7).substr(0, 5)),
       span_path("end_time_unix_nano") + "buffer underflow"},
      {"a skipped field cut short", fixed32_field(9, 1).substr(0, 3), prefix + "buffer underflow"},
      {"a nested message that overruns its own length",
       key(1, kLen) + varint(2) + key(2, kLen) + varint(2) + varint_field(3, 1),
       prefix + "ExportTraceServiceRequest.resource_spans: delimited length exceeded"},
      {"an end group that closes nothing", key(2, kEndGroup), prefix + "unexpected end group tag"},
      {"an end group of another number", key(2, kStartGroup) + key(3, kEndGroup), prefix + "unexpected end group tag"},
      {"a span attribute that is not UTF-8", request_with_attribute(len_field(1, "k") + len_field(2, len_field(1, "\xc3\x28"))),
       prefix +
           "AnyValue.value: KeyValue.value: Span.attributes: ScopeSpans.spans: ResourceSpans.scope_spans: "
           "ExportTraceServiceRequest.resource_spans: invalid string value: data is not UTF-8 encoded"},
      {"a span name that is not UTF-8", request_with_span(len_field(5, "\xed\xa0\x80")),
       span_path("name") + "invalid string value: data is not UTF-8 encoded"},
      {"a key of the span cut short adds no level for the span", request_with_span("\x80"),
       prefix + "ScopeSpans.spans: ResourceSpans.scope_spans: ExportTraceServiceRequest.resource_spans: invalid varint"},
      {"arrays nested a hundred deep", request_with_attribute(nested_arrays(100)), "(recursion)"},
      {"groups nested a hundred and one deep",
       [] {
         std::string g;
         // The outermost group is skipped with a budget of 100 and each inner one with one less,
         // so the 101st meets 0 and fails. Skipped groups add no path level, hence the bare
         // message.
         for (int i = 0; i < 101; ++i) g = key(20, kStartGroup) + g + key(20, kEndGroup);
         return g;
       }(),
       prefix + "recursion limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = decode_error(c.bytes);
    if (c.want == "(recursion)") {
      // The 48th array is still entered, with a budget of 1, but its element meets 0. The
      // innermost level is therefore the array's element, not the value holding the array.
      EXPECT_TRUE(got.starts_with(prefix + "ArrayValue.values: AnyValue.value: ArrayValue.values: ")) << got;
      EXPECT_TRUE(got.ends_with("ExportTraceServiceRequest.resource_spans: recursion limit reached")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ProtobufDecoder, NestsUpToItsBudget) {
  // Resource spans, scope spans, span, key-value and value take five of the 100 levels below the
  // request, each array with its value two more: 47 arrays fit, 48 do not.
  EXPECT_TRUE(decode_export_request(request_with_attribute(nested_arrays(47))).has_value());
  EXPECT_FALSE(decode_export_request(request_with_attribute(nested_arrays(48))).has_value());
  AnyValue v = value_of_only_attribute(request_with_attribute(nested_arrays(3)));
  for (int i = 0; i < 3; ++i) {
    auto* array = std::get_if<ArrayValue>(&v.value);
    // Has to stop the test on failure, as the lines after it dereference the pointer.
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->values.size(), 1u);
    v = array->values[0];
  }
  EXPECT_EQ(v, AnyValue{std::string("leaf")});
}

TEST(ProtobufDecoder, SkipsUnlistedFieldsAndMergesRepeatedOnes) {
  struct Case {
    const char* name;
    std::string span_fields;
    OtlpSpan want;
  };
  // The inner bytes are not UTF-8 and would be refused in a listed text field. Here they must go
  // unnoticed, because an unlisted field is passed over by its length without looking inside.
  const std::string malformed_link = len_field(13, len_field(5, "\xff\xfe"));
  // Worked values: kind 0x80000005 becomes -2147483643 once its low 32 bits are read as signed.
  // The ten-byte -1 is nine 0xff bytes and a final 0x01, the largest tenth byte accepted. A status
  // holding just field 1 has that field skipped, yet the status itself is present, so a default
  // Status is expected rather than none.
  const Case cases[] = {
      {"trace state, dropped counts and links are skipped, malformed or not",
       len_field(3, "k=v") + varint_field(10, 3) + varint_field(12, 1) + malformed_link + varint_field(14, 2) +
           len_field(5, "n"),
       OtlpSpan{.name = "n"}},
      {"unknown fields of every wire type, groups included",
       varint_field(99, 1) + fixed64_field(98, 2) + fixed32_field(97, 3) + len_field(96, "\xff") +
           key(95, kStartGroup) + varint_field(1, 1) + key(94, kStartGroup) + key(94, kEndGroup) + key(95, kEndGroup) +
           len_field(5, "n"),
       OtlpSpan{.name = "n"}},
      {"a kind above the signed 32-bit range keeps its low 32 bits", varint_field(6, 0x80000005ULL),
       OtlpSpan{.kind = static_cast<std::int32_t>(0x80000005U)}},
      {"a status with only the deprecated code", len_field(15, varint_field(1, 2)), OtlpSpan{.status = Status{}}},
      {"a repeated status is merged", len_field(15, len_field(2, "first")) + len_field(15, varint_field(3, 2)),
       OtlpSpan{.status = Status{"first", 2}}},
      {"the last name wins", len_field(5, "a") + len_field(5, "b"), OtlpSpan{.name = "b"}},
      {"ids of any length", len_field(1, "abc") + len_field(2, ""), OtlpSpan{.trace_id = "abc"}},
      {"a key-value without a value and one with an empty value",
       len_field(9, len_field(1, "a")) + len_field(9, len_field(1, "b") + len_field(2, "")),
       OtlpSpan{.attributes = {KeyValue{"a", std::nullopt}, KeyValue{"b", AnyValue{}}}}},
      {"bool as varint 2 and int as the ten-byte -1",
       len_field(9, len_field(1, "b") + len_field(2, varint_field(2, 2))) +
           len_field(9, len_field(1, "i") + len_field(2, varint_field(3, ~0ULL))),
       OtlpSpan{.attributes = {KeyValue{"b", AnyValue{true}}, KeyValue{"i", AnyValue{std::int64_t{-1}}}}}},
      {"a later alternative replaces an earlier one",
       len_field(9, len_field(1, "v") + len_field(2, len_field(1, "text") + varint_field(3, 7))),
       OtlpSpan{.attributes = {KeyValue{"v", AnyValue{std::int64_t{7}}}}}},
      {"two arrays in one value are merged",
       len_field(9, len_field(1, "v") + len_field(2, len_field(5, len_field(1, varint_field(3, 1))) +
                                                         len_field(5, len_field(1, varint_field(3, 2))))),
       OtlpSpan{.attributes = {KeyValue{
                    "v", AnyValue{ArrayValue{{AnyValue{std::int64_t{1}}, AnyValue{std::int64_t{2}}}}}}}}},
      {"two values of one key-value are merged",
       len_field(9, len_field(1, "v") + len_field(2, len_field(6, len_field(1, len_field(1, "a")))) +
                        len_field(2, len_field(6, len_field(1, len_field(1, "b"))))),
       OtlpSpan{.attributes = {KeyValue{
                    "v", AnyValue{KeyValueList{{KeyValue{"a", std::nullopt}, KeyValue{"b", std::nullopt}}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole spans also catches a skipped field that leaks into some other member.
    EXPECT_EQ(only_span(request_with_span(c.span_fields)), c.want);
  }
}

TEST(ProtobufDecoder, MergesRepeatedResourcesAndScopes) {
  const std::string attribute_a = len_field(1, len_field(1, "a"));
  const std::string attribute_b = len_field(1, len_field(1, "b"));
  // The second scope has a name but no version, so merging must overwrite "first" and keep "1.0";
  // replacing the scope outright would lose the version.
  const std::string scope_spans = len_field(1, len_field(1, "first") + len_field(2, "1.0")) + len_field(1, len_field(1, "second"));
  // The resource is sent as two separate messages with one attribute each, and both attributes
  // must end up in a single resource, in the order sent.
  auto decoded = decode_export_request(len_field(1, len_field(1, attribute_a) + len_field(1, attribute_b) +
                                                        len_field(2, scope_spans)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ResourceSpans want;
  want.resource = Resource{{KeyValue{"a", std::nullopt}, KeyValue{"b", std::nullopt}}};
  want.scope_spans.push_back(ScopeSpans{InstrumentationScope{"second", "1.0"}, {}});
  ASSERT_EQ(decoded->resource_spans.size(), 1u);
  EXPECT_EQ(decoded->resource_spans[0], want);

  auto empty = decode_export_request("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->resource_spans.empty());
}

}  // namespace
}  // namespace qb::otlp
