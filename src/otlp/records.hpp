#pragma once
// The decoded form of an OTLP trace export: the part of the standard trace messages that the agent
// keeps, from the request down to attribute values. Both readers produce it (the protobuf decoder
// and the OTLP/JSON reader), and the span assembler takes it over by value.
//
// A field absent from the input keeps its default: empty text or bytes, an empty list, 0, or an
// absent optional. Ids are raw bytes of any length here; the assembler decides which it can use.
// Texts are valid UTF-8 (both readers make sure); bytes are anything.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qb::otlp {

struct KeyValue;
struct AnyValue;

struct ArrayValue {
  std::vector<AnyValue> values;
  friend bool operator==(const ArrayValue&, const ArrayValue&) = default;
};

struct KeyValueList {
  std::vector<KeyValue> values;
  friend bool operator==(const KeyValueList&, const KeyValueList&) = default;
};

// Raw bytes, kept apart from a text so that the two alternatives stay distinct.
struct BytesValue {
  std::string bytes;
  friend bool operator==(const BytesValue&, const BytesValue&) = default;
};

// One attribute value. std::monostate: the value message was there but held no alternative, which
// differs from a KeyValue without any value.
struct AnyValue {
  std::variant<std::monostate, std::string, bool, std::int64_t, double, ArrayValue, KeyValueList, BytesValue> value;
  friend bool operator==(const AnyValue&, const AnyValue&) = default;
};

struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct Event {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<KeyValue> attributes;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Status {
  std::string message;
  std::int32_t code = 0;  // 0 unset, 1 ok, 2 error; other numbers are kept as sent
  friend bool operator==(const Status&, const Status&) = default;
};

// The standard Span message ("Span" in decoding error paths).
struct OtlpSpan {
  std::string trace_id;        // bytes
  std::string span_id;         // bytes
  std::string parent_span_id;  // bytes, empty when absent
  std::string name;
  std::int32_t kind = 0;  // 0 unspecified, 1 internal, 2 server, 3 client, 4 producer, 5 consumer
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::vector<Event> events;
  std::optional<Status> status;
  std::uint32_t flags = 0;
  friend bool operator==(const OtlpSpan&, const OtlpSpan&) = default;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

struct ScopeSpans {
  std::optional<InstrumentationScope> scope;
  std::vector<OtlpSpan> spans;
  friend bool operator==(const ScopeSpans&, const ScopeSpans&) = default;
};

struct Resource {
  std::vector<KeyValue> attributes;
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct ResourceSpans {
  std::optional<Resource> resource;
  std::vector<ScopeSpans> scope_spans;
  friend bool operator==(const ResourceSpans&, const ResourceSpans&) = default;
};

struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
  friend bool operator==(const ExportTraceServiceRequest&, const ExportTraceServiceRequest&) = default;
};

}  // namespace qb::otlp
