/*
 * Messages are built from the inside out as byte strings: varint() and key() are the base, the
 * field helpers join a key to its payload, and the encode() overloads append such fields. A nested
 * message is finished in a string of its own before its parent adds it, because its byte length
 * goes ahead of it. The overloads for AnyValue and KeyValue call each other, so nesting goes as
 * deep as the records do. The helpers check neither field numbers nor payloads, which lets a
 * caller compose malformed input from the same parts.
 */
#pragma once
// Writing protobuf wire bytes in tests, fuzz seeds and benchmarks: single fields for hand-made
// (and malformed) input, and whole export requests from the decoded records.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "otlp/records.hpp"

namespace qb::otlp::testing {

// Unscoped, so that a value converts to the plain int that key() takes; key() therefore accepts
// other numbers too.
enum WireType : int { kVarint = 0, kI64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kI32 = 5 };

// Seven bits per byte, the lowest group first, with the high bit set on all but the last byte: 300
// gives 0xAC 0x02. Zero still gives one byte, and the largest value takes ten.
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// Widened before the shift, so that a large field number loses no bits. Fields up to 15 fit in one
// byte; field 16 with kI32 is 133, written as 0x85 0x01.
inline std::string key(std::uint32_t field, int wire) {
  return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<unsigned>(wire));
}
inline std::string len_field(std::uint32_t field, std::string_view payload) {
  return key(field, kLen) + varint(payload.size()) + std::string(payload);
}
inline std::string varint_field(std::uint32_t field, std::uint64_t v) { return key(field, kVarint) + varint(v); }
inline std::string fixed64_field(std::uint32_t field, std::uint64_t v) {
  std::string out = key(field, kI64);
  // Shifting puts the lowest byte first whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}
inline std::string fixed32_field(std::uint32_t field, std::uint32_t v) {
  std::string out = key(field, kI32);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// Records to bytes: every text, id, number and list that is not empty or zero, every optional
// message that is present (an empty one as an empty message).
inline std::string encode(const KeyValue& kv);
// An alternative that is set is written even when it is zero or empty, since only the field number
// tells a reader which one it was: false gives 0x10 0x00, while monostate gives no bytes.
inline std::string encode(const AnyValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return len_field(1, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return varint_field(2, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return varint_field(3, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // The bits are copied, not converted, so -0.0 and NaN keep their exact pattern.
          std::uint64_t bits = 0;
          std::memcpy(&bits, &v, sizeof bits);
          return fixed64_field(4, bits);
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          std::string inner;
          for (const AnyValue& element : v.values) inner += len_field(1, encode(element));
          return len_field(5, inner);
        } else if constexpr (std::is_same_v<T, KeyValueList>) {
          std::string inner;
          for (const KeyValue& element : v.values) inner += len_field(1, encode(element));
          return len_field(6, inner);
        } else {
          return len_field(7, v.bytes);
        }
      },
      value.value);
}
// The key is written even when empty. A missing value leaves field 2 out, but a value holding
// monostate gives field 2 with length 0, so the two stay distinct.
inline std::string encode(const KeyValue& kv) {
  std::string out = len_field(1, kv.key);
  if (kv.value) out += len_field(2, encode(*kv.value));
  return out;
}
inline std::string encode_attributes(std::uint32_t field, const std::vector<KeyValue>& attributes) {
  std::string out;
  for (const KeyValue& kv : attributes) out += len_field(field, encode(kv));
  return out;
}
inline std::string encode(const OtlpSpan& span) {
  std::string out;
  if (!span.trace_id.empty()) out += len_field(1, span.trace_id);
  if (!span.span_id.empty()) out += len_field(2, span.span_id);
  if (!span.parent_span_id.empty()) out += len_field(4, span.parent_span_id);
  if (!span.name.empty()) out += len_field(5, span.name);
  // Widened with its sign first: -1 becomes 64 one bits and takes ten bytes.
  if (span.kind != 0) out += varint_field(6, static_cast<std::uint64_t>(static_cast<std::int64_t>(span.kind)));
  if (span.start_time_unix_nano != 0) out += fixed64_field(7, span.start_time_unix_nano);
  if (span.end_time_unix_nano != 0) out += fixed64_field(8, span.end_time_unix_nano);
  out += encode_attributes(9, span.attributes);
  for (const Event& event : span.events) {
    std::string inner;
    if (event.time_unix_nano != 0) inner += fixed64_field(1, event.time_unix_nano);
    if (!event.name.empty()) inner += len_field(2, event.name);
    inner += encode_attributes(3, event.attributes);
    // Added even when inner is empty, so that the number of events is kept.
    out += len_field(11, inner);
  }
  if (span.status) {
    std::string inner;
    if (!span.status->message.empty()) inner += len_field(2, span.status->message);
    if (span.status->code != 0) {
      inner += varint_field(3, static_cast<std::uint64_t>(static_cast<std::int64_t>(span.status->code)));
    }
    out += len_field(15, inner);
  }
  if (span.flags != 0) out += fixed32_field(16, span.flags);
  return out;
}
inline std::string encode(const ResourceSpans& rs) {
  std::string out;
  // A resource without attributes still gives 0x0A 0x00, unlike a missing one.
  if (rs.resource) out += len_field(1, encode_attributes(1, rs.resource->attributes));
  for (const ScopeSpans& ss : rs.scope_spans) {
    std::string inner;
    if (ss.scope) {
      std::string scope;
      if (!ss.scope->name.empty()) scope += len_field(1, ss.scope->name);
      if (!ss.scope->version.empty()) scope += len_field(2, ss.scope->version);
      inner += len_field(1, scope);
    }
    for (const OtlpSpan& span : ss.spans) inner += len_field(2, encode(span));
    out += len_field(2, inner);
  }
  return out;
}
inline std::string encode(const ExportTraceServiceRequest& request) {
  std::string out;
  for (const ResourceSpans& rs : request.resource_spans) out += len_field(1, encode(rs));
  return out;
}

}  // namespace qb::otlp::testing
