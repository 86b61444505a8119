#pragma once
// One span as the span assembler holds it: the JSON text of its span entry and of its error
// records, written once when its request is decoded (otlp/assemble/span_entry.hpp), beside the few
// facts that assembly decides by. A flush then copies texts instead of converting attributes, and a
// span costs about its text and a hundred bytes, where the decoded records took ten times that.
//
// What a span's text cannot say when it is written is left as a hole, one byte 0x01 (never found
// in JSON text, where bytes below 0x20 are escaped), filled when a document is written:
//   entry    {"attrs":{... HOLE ...},"duration":..,"id":"..","kind":"otel","name":..,"parent_id":HOLE,...}
//            the first hole takes the "otel.scope" member (the scope's name may come after its spans
//            on the wire), the second the parent reference, which depends on the document's root;
//   errors   the span's error records joined by ",", each with one hole for its "span_id" (null on
//            the document's local root, else the span's entry id).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.hpp"

namespace qb::otlp {

inline constexpr char kTextHole = '\x01';

// What documents take from a span's resource: the service ("service.name" when its value is a
// text, else "unknown_service"), which also keys pending traces, and the resource attributes that
// every document copies, those the resource has.
struct SpanResource {
  std::string service;
  json::Object copied;  // of telemetry.sdk.language, process.runtime.name, process.runtime.version, service.version
};

// What the spans of one ScopeSpans share: the member that fills the scope hole of their entries,
// "otel.scope" with the scope's name ("" without a scope), and their resource.
struct SpanScope {
  std::string member;
  std::shared_ptr<const SpanResource> resource;
};

struct SpanRecord {
  std::shared_ptr<const SpanScope> scope;
  // The entry, then the error records, then (only for a parent id that is not 8 bytes but has a
  // non-zero byte) the parent id in hexadecimal, for "w3c.parent_span_id" when the span is a root.
  std::string text;
  std::uint32_t entry_size = 0;  // a span's text is at most some 32 times its request's 64 MiB
  std::uint32_t errors_size = 0;
  std::int32_t kind = 0;
  std::uint64_t start = 0;   // the entry's "start", microseconds: the order of entries
  std::uint64_t parent = 0;  // the parent's span id, when parent_is_id
  bool parent_is_id = false;   // parent_span_id has exactly 8 bytes
  bool remote_parent = false;  // flags 0x100 and 0x200 both set
  bool entry_span = false;     // server or consumer, no parent or an all-zero one, or a remote parent

  [[nodiscard]] std::string_view entry() const { return std::string_view(text).substr(0, entry_size); }
  [[nodiscard]] std::string_view errors() const { return std::string_view(text).substr(entry_size, errors_size); }
  [[nodiscard]] std::string_view parent_hex() const { return std::string_view(text).substr(entry_size + errors_size); }
};

// The spans of one pending trace by span id (the 8 id bytes read big-endian).
using SpanMap = std::unordered_map<std::uint64_t, SpanRecord>;

}  // namespace qb::otlp
