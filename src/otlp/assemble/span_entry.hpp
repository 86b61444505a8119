#pragma once
// The pieces of a trace document that come from one OTLP span: its span entry (kind "otel", which
// the analysis later maps to the agent's own span kinds) and the error records of its exception
// events. Pure functions; they run inside a flush of the span assembler.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "otlp/assemble/ids.hpp"
#include "otlp/assemble/span_record.hpp"

namespace qb::otlp {

// "internal", "server", "client", "producer", "consumer"; "unspecified" for 0 and any other number.
[[nodiscard]] std::string_view span_kind_name(std::int32_t kind);

// The id of a span entry (and of an error record's span): the high 64 bits of the trace id with
// the span id, as base32_id.
[[nodiscard]] std::string span_entry_id(Uint128 trace_id, std::uint64_t span_id);

// Whether the span failed: it has a status and its code is 2.
[[nodiscard]] bool has_error_status(const OtlpSpan& span);

// The span entry: id, parent_id (`parent`, or null), kind "otel", name, start and duration in
// microseconds (duration 0 when the end is before the start), status, and the attributes: the
// span's own, with "otel.span_kind", "otel.scope", "code.origin" (from code.file.path or
// code.filepath, with the line and function when present) and, for client and producer spans
// that speak HTTP, RPC or messaging, "w3c.span_id" (the span id in hexadecimal) set over them.
// The record's span id must have 8 bytes.
[[nodiscard]] json::Value build_span(Uint128 trace_id, const SpanRecord& record, std::optional<std::string> parent);

// One error record per event named exactly "exception", in event order: time, type (the event's
// "exception.type" text, else "Exception"), message (its "exception.message" text, else ""),
// handled (false when `status_error`), empty frames and chain, and span_id (null for the
// document's local root, else span_entry_id).
[[nodiscard]] std::vector<json::Value> exception_errors(Uint128 trace_id, const SpanRecord& record, bool is_local_root,
                                                        bool status_error);

}  // namespace qb::otlp
