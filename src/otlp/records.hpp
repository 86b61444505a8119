#pragma once
// The decoded form of an OTLP trace export: the part of the standard trace messages that the agent
// keeps, from the request down to attribute values. Both readers produce it (the protobuf decoder
// and the OTLP/JSON reader).
//
// A field absent from the input keeps its default: empty text or bytes, an empty list, 0, or an
// absent optional. Ids are raw bytes of any length here; the assembler decides which it can use.
// Texts are valid UTF-8 (both readers make sure); bytes are anything.
//
// Two forms of the same records: the owning one (ExportTraceServiceRequest, OtlpSpan, ...), whose
// texts and bytes are std::strings, and the view one (view::OtlpSpan, ...), whose texts and bytes
// are string_views into the bytes they were decoded from and live no longer than those. The
// protobuf decoder hands the receiver each span in the view form, without copying its texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb::otlp {

template <class Text>
struct BasicKeyValue;
template <class Text>
struct BasicAnyValue;

template <class Text>
struct BasicArrayValue {
  std::vector<BasicAnyValue<Text>> values;
};

template <class Text>
struct BasicKeyValueList {
  std::vector<BasicKeyValue<Text>> values;
};

// Raw bytes, kept apart from a text so that the two alternatives stay distinct.
template <class Text>
struct BasicBytesValue {
  Text bytes;
  friend bool operator==(const BasicBytesValue&, const BasicBytesValue&) = default;
};

// One attribute value. std::monostate: the value message was there but held no alternative, which
// differs from a KeyValue without any value.
template <class Text>
struct BasicAnyValue {
  std::variant<std::monostate, Text, bool, std::int64_t, double, BasicArrayValue<Text>, BasicKeyValueList<Text>,
               BasicBytesValue<Text>>
      value;
  friend bool operator==(const BasicAnyValue&, const BasicAnyValue&) = default;
};

template <class Text>
struct BasicKeyValue {
  Text key;
  std::optional<BasicAnyValue<Text>> value;
  friend bool operator==(const BasicKeyValue&, const BasicKeyValue&) = default;
};

// The two lists that hold values compare outside their class: a comparison defaulted inside would
// need the values complete where the value type itself is still being defined (libc++ says so).
template <class Text>
bool operator==(const BasicArrayValue<Text>& a, const BasicArrayValue<Text>& b) {
  return a.values == b.values;
}
template <class Text>
bool operator==(const BasicKeyValueList<Text>& a, const BasicKeyValueList<Text>& b) {
  return a.values == b.values;
}

template <class Text>
struct BasicEvent {
  std::uint64_t time_unix_nano = 0;
  Text name;
  std::vector<BasicKeyValue<Text>> attributes;
  friend bool operator==(const BasicEvent&, const BasicEvent&) = default;
};

template <class Text>
struct BasicStatus {
  Text message;
  std::int32_t code = 0;  // 0 unset, 1 ok, 2 error; other numbers are kept as sent
  friend bool operator==(const BasicStatus&, const BasicStatus&) = default;
};

// The standard Span message ("Span" in decoding error paths).
template <class Text>
struct BasicOtlpSpan {
  Text trace_id;        // bytes
  Text span_id;         // bytes
  Text parent_span_id;  // bytes, empty when absent
  Text name;
  std::int32_t kind = 0;  // 0 unspecified, 1 internal, 2 server, 3 client, 4 producer, 5 consumer
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<BasicKeyValue<Text>> attributes;
  std::vector<BasicEvent<Text>> events;
  std::optional<BasicStatus<Text>> status;
  std::uint32_t flags = 0;
  friend bool operator==(const BasicOtlpSpan&, const BasicOtlpSpan&) = default;
};

template <class Text>
struct BasicInstrumentationScope {
  Text name;
  Text version;
  friend bool operator==(const BasicInstrumentationScope&, const BasicInstrumentationScope&) = default;
};

template <class Text>
struct BasicScopeSpans {
  std::optional<BasicInstrumentationScope<Text>> scope;
  std::vector<BasicOtlpSpan<Text>> spans;
  friend bool operator==(const BasicScopeSpans&, const BasicScopeSpans&) = default;
};

template <class Text>
struct BasicResource {
  std::vector<BasicKeyValue<Text>> attributes;
  friend bool operator==(const BasicResource&, const BasicResource&) = default;
};

template <class Text>
struct BasicResourceSpans {
  std::optional<BasicResource<Text>> resource;
  std::vector<BasicScopeSpans<Text>> scope_spans;
  friend bool operator==(const BasicResourceSpans&, const BasicResourceSpans&) = default;
};

template <class Text>
struct BasicExportTraceServiceRequest {
  std::vector<BasicResourceSpans<Text>> resource_spans;
  friend bool operator==(const BasicExportTraceServiceRequest&, const BasicExportTraceServiceRequest&) = default;
};

using ArrayValue = BasicArrayValue<std::string>;
using KeyValueList = BasicKeyValueList<std::string>;
using BytesValue = BasicBytesValue<std::string>;
using AnyValue = BasicAnyValue<std::string>;
using KeyValue = BasicKeyValue<std::string>;
using Event = BasicEvent<std::string>;
using Status = BasicStatus<std::string>;
using OtlpSpan = BasicOtlpSpan<std::string>;
using InstrumentationScope = BasicInstrumentationScope<std::string>;
using ScopeSpans = BasicScopeSpans<std::string>;
using Resource = BasicResource<std::string>;
using ResourceSpans = BasicResourceSpans<std::string>;
using ExportTraceServiceRequest = BasicExportTraceServiceRequest<std::string>;

namespace view {
using ArrayValue = BasicArrayValue<std::string_view>;
using KeyValueList = BasicKeyValueList<std::string_view>;
using BytesValue = BasicBytesValue<std::string_view>;
using AnyValue = BasicAnyValue<std::string_view>;
using KeyValue = BasicKeyValue<std::string_view>;
using Event = BasicEvent<std::string_view>;
using Status = BasicStatus<std::string_view>;
using OtlpSpan = BasicOtlpSpan<std::string_view>;
}  // namespace view

}  // namespace qb::otlp
