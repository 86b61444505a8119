#pragma once
// The pieces of a trace document that come from one OTLP span: its span entry (kind "otel", which
// the analysis later maps to the agent's own span kinds) and the error records of its exception
// events. Both are written as JSON text once, when the span's request is decoded, into the span's
// SpanRecord (otlp/assemble/span_record.hpp, which draws the text with its holes); a flush copies
// them into documents with the holes filled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "otlp/assemble/attribute_value.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_record.hpp"
#include "otlp/records.hpp"

namespace qb::otlp {

// "internal", "server", "client", "producer", "consumer"; "unspecified" for 0 and any other number.
[[nodiscard]] std::string_view span_kind_name(std::int32_t kind);

// The id of a span entry (and of an error record's span): the high 64 bits of the trace id with
// the span id, as base32_id.
[[nodiscard]] std::string span_entry_id(Uint128 trace_id, std::uint64_t span_id);
void append_span_entry_id(std::string& out, Uint128 trace_id, std::uint64_t span_id);

// Room that writing span records reuses from one span to the next.
template <class Text>
struct SpanTextScratch {
  std::vector<AttributeMember<Text>> members;
  std::string text;
  std::string origin;
  std::string lookup;
};

// The held form of a span whose ids have usable lengths (16-byte trace id, 8-byte span id), of the
// scope `scope`.
//
// Its entry: attrs, duration, id, kind "otel", name, parent_id, start and duration in microseconds
// (duration 0 when the end is before the start), status ("error" for status code 2). The
// attributes are the span's own, with "otel.span_kind", "otel.scope", "code.origin" (from
// code.file.path or code.filepath, with the line and function when present) and, for client and
// producer spans that speak HTTP, RPC or messaging, "w3c.span_id" (the span id in hexadecimal)
// set over them.
//
// Its error records, one per event named exactly "exception", in event order: chain and frames
// empty, handled (false for status code 2), message (the event's "exception.message" text, else
// ""), span_id, time, and type (its "exception.type" text, else "Exception").
template <class Text>
[[nodiscard]] SpanRecord span_record(const BasicOtlpSpan<Text>& span, std::shared_ptr<const SpanScope> scope,
                                     SpanTextScratch<Text>& scratch);

// Appends the record's entry with its holes filled: the scope's member, and `parent` (a span entry
// id) as the parent reference, or null.
void append_span_entry(std::string& out, const SpanRecord& record, std::optional<std::string_view> parent);
// Appends the record's error records, joined by ",", with `span_id` as their span_id, or null.
void append_error_records(std::string& out, const SpanRecord& record, std::optional<std::string_view> span_id);

// The same as JSON values.
[[nodiscard]] json::Value build_span(const SpanRecord& record, std::optional<std::string_view> parent);
[[nodiscard]] std::vector<json::Value> exception_errors(const SpanRecord& record,
                                                        std::optional<std::string_view> span_id);

}  // namespace qb::otlp
